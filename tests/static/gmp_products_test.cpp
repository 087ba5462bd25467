// GMP's two products as the static program defines them for Ed25519, against
// an independent long multiplication in half-limbs, for every size up to a
// dozen limbs (Curve25519 uses four on 64-bit machines, eight on 32-bit).
#include <gmp.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

namespace {

using limbs = std::vector<mp_limb_t>;
constexpr int half_bits = GMP_NUMB_BITS / 2;
constexpr mp_limb_t half_mask = (mp_limb_t{1} << half_bits) - 1;

// The product by hand, one half-limb digit at a time, so that no product of
// two digits overflows a limb.
limbs reference_product(const limbs &u, const limbs &v) {
    std::vector<mp_limb_t> a, b;
    for (mp_limb_t limb : u)
        a.insert(a.end(), {limb & half_mask, limb >> half_bits});
    for (mp_limb_t limb : v)
        b.insert(b.end(), {limb & half_mask, limb >> half_bits});
    std::vector<mp_limb_t> digits(a.size() + b.size() + 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        mp_limb_t carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            mp_limb_t t = a[i] * b[j] + digits[i + j] + carry;
            digits[i + j] = t & half_mask;
            carry = t >> half_bits;
        }
        for (size_t k = i + b.size(); carry != 0; ++k) {
            mp_limb_t t = digits[k] + carry;
            digits[k] = t & half_mask;
            carry = t >> half_bits;
        }
    }
    limbs product(u.size() + v.size());
    for (size_t k = 0; k < product.size(); ++k)
        product[k] = digits[2 * k] | (digits[2 * k + 1] << half_bits);
    return product;
}

TEST(GmpProducts, AgreeWithLongMultiplicationForEverySmallSize) {
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the same values on every run, so a failure repeats
    std::mt19937_64 random(25519);
    for (mp_size_t n = 1; n <= 12; ++n) {
        std::vector<limbs> values = {limbs(n, GMP_NUMB_MAX), limbs(n, 0), limbs(n, 0), limbs(n, 0)};
        values[1][n - 1] = 1;
        for (mp_limb_t &limb : values[2])
            limb = static_cast<mp_limb_t>(random());
        for (mp_limb_t &limb : values[3])
            limb = static_cast<mp_limb_t>(random()) & (random() % 2 ? GMP_NUMB_MAX : half_mask);
        for (const limbs &u : values)
            for (const limbs &v : values) {
                limbs product(2 * n, 0x5a5a);
                mpn_mul_n(product.data(), u.data(), v.data(), n);
                EXPECT_EQ(reference_product(u, v), product) << "n " << n;
            }
        for (const limbs &u : values) {
            limbs square(2 * n, 0x5a5a);
            mpn_sqr(square.data(), u.data(), n);
            EXPECT_EQ(reference_product(u, u), square) << "n " << n;
        }
    }
}

} // namespace

// The two products Nettle's Ed25519 asks of GMP, for the static build.
// Curve25519's numbers are four 64-bit limbs (eight on 32-bit machines),
// where GMP's own products use exactly this schoolbook loop anyway; but its
// archive's mpn_mul_n and mpn_sqr also carry every method for large numbers
// (Toom-Cook and FFT, some 90 KiB), which a static program would copy in
// whole. Defined here, they are the program's, and the archive's stay out.
// Built on GMP's documented mpn_mul_1 and mpn_addmul_1, which take the same
// time whatever the values, as Nettle needs of every product.
#include <gmp.h>

// {rp, 2n} = {up, n} * {vp, n}; rp overlaps neither, as GMP requires.
void mpn_mul_n(mp_ptr rp, mp_srcptr up, mp_srcptr vp, mp_size_t n) {
    rp[n] = mpn_mul_1(rp, up, n, vp[0]);
    for (mp_size_t i = 1; i < n; ++i)
        rp[n + i] = mpn_addmul_1(rp + i, up, n, vp[i]);
}

// {rp, 2n} = {up, n} squared.
void mpn_sqr(mp_ptr rp, mp_srcptr up, mp_size_t n) {
    mpn_mul_n(rp, up, up, n);
}

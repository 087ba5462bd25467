#include "roughtime/ed25519_library.h"
#include "support/optional_library.h"

namespace quodlet {
namespace {

// The soname of Nettle 3.6 and later's public-key half, the ABI its headers describe.
optional_library hogweed("libhogweed.so.6", "Roughtime needs Nettle's public-key library");
ed25519_verify_function verify = nullptr;

const char *resolve(void *handle) {
    verify = reinterpret_cast<ed25519_verify_function>(
        optional_library::symbol(handle, "nettle_ed25519_sha512_verify"));
    return verify == nullptr ? "nettle_ed25519_sha512_verify" : nullptr;
}

} // namespace

ed25519_verify_function load_ed25519(std::string *error) {
    return hogweed.load(resolve, error) ? verify : nullptr;
}

} // namespace quodlet

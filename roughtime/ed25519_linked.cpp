// The static build's way to Ed25519: a static program can't open a shared
// library of its own, so Nettle's public-key archive (and GMP's) is linked
// in, and the linker keeps only the signature check of it.
#include "roughtime/ed25519_library.h"

#include <nettle/eddsa.h>

namespace quodlet {

ed25519_verify_function load_ed25519(std::string *) {
    return &nettle_ed25519_sha512_verify;
}

} // namespace quodlet

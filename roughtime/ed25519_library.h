// Ed25519 signature checks, from Nettle's public-key library (libhogweed,
// which brings GMP). Only Roughtime needs them, so the distribution build
// opens the library with dlopen when the first reply is checked, as the TLS
// library is opened for NTS, and a run that asks no Roughtime never maps it;
// the static build links the library's archive in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quodlet {

// nettle_ed25519_sha512_verify: 1 when signature is key's over message.
using ed25519_verify_function = int (*)(const uint8_t *key, size_t length, const uint8_t *message,
                                        const uint8_t *signature);

// The check, loaded on the first call; nullptr with *error saying why when
// the library can't be had (the same on every call).
ed25519_verify_function load_ed25519(std::string *error);

} // namespace quodlet

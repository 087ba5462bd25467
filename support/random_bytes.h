// Bytes from the system's random source, for nonces and the like.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quodlet {

// Fills out with length bytes from getrandom(2), waiting for the pool at a
// boot that has not seeded it yet; false when the system gives none.
bool system_random(uint8_t *out, size_t length);

} // namespace quodlet

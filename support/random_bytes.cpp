/*
 * Fills a buffer from getrandom, looping until it is full.
 */
#include "support/random_bytes.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/types.h>

namespace quodlet {

bool system_random(uint8_t *out, size_t length) {
    while (length > 0) {
        ssize_t got = getrandom(out, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        // A short count is no failure: the next call asks for the rest.
        out += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace quodlet

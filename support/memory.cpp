#include "support/memory.h"
#include "support/log.h"

#include <cstdlib>

namespace quodlet {

void *alloc_or_exit(size_t size) {
    // malloc(0) may give null, which is no shortage of memory: ask for one byte instead.
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        log_msg(3, "Exiting: No more memory!");
        exit(1);
    }
    return block;
}

} // namespace quodlet

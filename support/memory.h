#pragma once
#include <cstddef>

namespace quodlet {

// A new block of size bytes; ends the process with status 1 when memory runs out.
void *alloc_or_exit(size_t size);

} // namespace quodlet

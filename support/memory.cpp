// placeholder: replaced by the real module
#include "support/memory.h"
#include <cstdlib>
namespace quodlet {
void *alloc_or_exit(size_t size) { return calloc(1, size); }
}

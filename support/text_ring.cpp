// placeholder: replaced by the real module
#include "support/text_ring.h"
namespace quodlet {
static char ring[text_ring_size][text_buffer_length];
char *get_text_buffer() { return ring[0]; }
}

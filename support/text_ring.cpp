// The rotating text buffers behind every text conversion. A caller may hold
// a text while it makes 199 more, which is plenty for one log line or report
// row, and nothing ever has to be freed.
#include "support/text_ring.h"
#include <cstring>

namespace quodlet {
namespace {

char ring[text_ring_size][text_buffer_length];
int next_buffer = 0;

} // namespace

char *get_text_buffer() {
    char *buffer = ring[next_buffer];
    next_buffer = (next_buffer + 1) % text_ring_size;
    std::memset(buffer, 0, text_buffer_length);
    return buffer;
}

} // namespace quodlet

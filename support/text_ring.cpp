// The rotating text buffers behind every text conversion. A caller may hold
// a text while it makes 199 more, which is plenty for one log line or report
// row, and nothing ever has to be freed.
#include "support/text_ring.h"
#include <atomic>
#include <cstring>

namespace quodlet {
namespace {

char ring[text_ring_size][text_buffer_length];
// The key exchanges of a run go on side by side, and their texts must not
// share a buffer.
std::atomic<unsigned> next_buffer{0};

} // namespace

char *get_text_buffer() {
    char *buffer = ring[next_buffer.fetch_add(1, std::memory_order_relaxed) % text_ring_size];
    std::memset(buffer, 0, text_buffer_length);
    return buffer;
}

} // namespace quodlet

#pragma once

namespace quodlet {

constexpr int text_ring_size = 200;
constexpr int text_buffer_length = 80; // bytes

// The next of the ring's buffers, cleared. It stays valid until 199 further
// buffers have been handed out; callers never free it.
char *get_text_buffer();

} // namespace quodlet

// Receive buffers. Records are made in blocks, recycled through the free pool
// and never given back, so that reading a datagram never allocates.
#include "support/recvbuf.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/memory.h"

#include <cstdio>
#include <cstring>

namespace quodlet {
namespace {

constexpr unsigned long low_water = 3;    // buffers: at or below this the pool grows
constexpr unsigned long growth_step = 5;  // buffers added per enlargement
constexpr unsigned long total_bound = 40; // buffers: the pool grows no further
constexpr int queue_debug_level = 4;      // getrecvbufs talks above this level

recvbuf *free_pool = nullptr; // a stack, linked through link
unsigned long free_count = 0;
recvbuf *queue_head = nullptr; // first in, first out
recvbuf *queue_tail = nullptr;
unsigned long queue_count = 0;
unsigned long total_count = 0;
unsigned long enlargements = 0;

void push_free(recvbuf *buffer) {
    buffer->link = free_pool;
    free_pool = buffer;
    ++free_count;
}

// One zero-filled block of count records, all pushed on the free pool.
void create_buffers(unsigned long count) {
    if (count == 0)
        return;
    auto *block = static_cast<recvbuf *>(alloc_or_exit(count * sizeof(recvbuf)));
    memset(static_cast<void *>(block), 0, count * sizeof(recvbuf));
    for (unsigned long i = 0; i < count; ++i)
        push_free(&block[i]);
    total_count += count;
}

void apply_low_water() {
    if (free_count > low_water)
        return;
    if (total_count >= total_bound) {
        log_msg(3, "too many recvbufs allocated (%ld)", static_cast<long>(total_count));
        return;
    }
    create_buffers(growth_step);
    ++enlargements;
}

} // namespace

void init_recvbufs(int count) {
    free_pool = nullptr;
    free_count = 0;
    total_count = 0;
    create_buffers(count > 0 ? static_cast<unsigned long>(count) : 0);
    queue_head = nullptr;
    queue_tail = nullptr;
    queue_count = 0;
    enlargements = 0;
}

unsigned long free_recvbuf_count() {
    return free_count;
}

recvbuf *get_free_recvbuf() {
    apply_low_water();
    if (free_count == 0)
        return nullptr;
    recvbuf *buffer = free_pool;
    free_pool = buffer->link;
    buffer->link = nullptr;
    --free_count;
    return buffer;
}

void add_full_recvbuf(recvbuf *buffer) {
    if (buffer == nullptr)
        return;
    buffer->link = nullptr;
    if (queue_count == 0)
        queue_head = buffer;
    else
        queue_tail->link = buffer;
    queue_tail = buffer;
    ++queue_count;
}

recvbuf *getrecvbufs() {
    if (queue_count == 0) {
        if (debug_level > queue_debug_level)
            puts("getrecvbufs called, no action here");
        return nullptr;
    }
    if (debug_level > queue_debug_level)
        printf("getrecvbufs returning %ld buffers\n", static_cast<long>(queue_count));
    recvbuf *chain = queue_head;
    queue_head = nullptr;
    queue_tail = nullptr;
    queue_count = 0;
    apply_low_water();
    return chain;
}

void free_recvbuf(recvbuf *buffer) {
    if (buffer != nullptr)
        push_free(buffer);
}

unsigned long total_recvbuf_count() {
    return total_count;
}
unsigned long recvbuf_enlargements() {
    return enlargements;
}

} // namespace quodlet

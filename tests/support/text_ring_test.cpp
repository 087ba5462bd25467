// The ring of text buffers: 200 distinct buffers, each cleared when handed
// out again.
#include "support/text_ring.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace {

// Walks the ring of text buffers through whole rounds to check its order of reuse and its
// clearing. Neither test depends on where the ring stands at the start, because a full round leads
// back to the same buffer.
TEST(TextRing, TheTwoHundredAndFirstBufferReusesTheFirst) {
    char *first = quodlet::get_text_buffer();
    std::snprintf(first, quodlet::text_buffer_length, "still here");
    std::set<char *> seen{first};
    for (int i = 1; i < quodlet::text_ring_size; ++i) {
        char *buffer = quodlet::get_text_buffer();
        EXPECT_TRUE(seen.insert(buffer).second) << "buffer " << i << " handed out twice";
        EXPECT_STREQ("still here", first) << "the first text is overwritten after " << i << " more";
    }
    char *again = quodlet::get_text_buffer();
    EXPECT_EQ(first, again);
}

TEST(TextRing, EveryBufferComesBackCleared) {
    // Two rounds are needed: the first fills each buffer to its last byte, and the second meets
    // those same buffers again. With 200 buffers, number 200 is the one filled as number 0.
    for (int i = 0; i < 2 * quodlet::text_ring_size; ++i) {
        char *buffer = quodlet::get_text_buffer();
        for (int j = 0; j < quodlet::text_buffer_length; ++j)
            ASSERT_EQ('\0', buffer[j]) << "buffer " << i << " byte " << j;
        std::memset(buffer, 'x', quodlet::text_buffer_length);
    }
}

} // namespace

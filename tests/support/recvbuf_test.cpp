// Receive buffers: the free pool's growth and its bound, the queue's order,
// and the debug texts of the hand-over.
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/recvbuf.h"
#include "tests/lab/child_run.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quodlet::recvbuf;

// Drives the buffer pool and the queue through their public calls and checks counters, addresses
// and text. Each test begins with init_recvbufs, since the counts it expects are exact and the
// pool is shared by the whole process. A buffer goes from get_free_recvbuf to add_full_recvbuf and
// comes back in the chain from getrecvbufs; both the take and the hand-over can enlarge the pool.
// Tests that compare printed text run in a child and read its streams. all_zero looks at raw
// bytes, so the link and any padding must be zero too.
bool all_zero(const recvbuf *buffer) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
    return std::all_of(bytes, bytes + sizeof(recvbuf), [](unsigned char b) { return b == 0; });
}

TEST(RecvbufPool, FirstTakeFromThreeBuffersGrowsByFive) {
    quodlet::init_recvbufs(3);
    EXPECT_EQ(3u, quodlet::free_recvbuf_count());
    EXPECT_EQ(3u, quodlet::total_recvbuf_count());

    recvbuf *buffer = quodlet::get_free_recvbuf();
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(nullptr, buffer->link);
    // Three free buffers already count as low, so the pool grows before the take: 3 + 5 = 8 in
    // total, and 8 - 1 = 7 stay free.
    EXPECT_EQ(7u, quodlet::free_recvbuf_count());
    EXPECT_EQ(8u, quodlet::total_recvbuf_count());
    EXPECT_EQ(1u, quodlet::recvbuf_enlargements());
}

TEST(RecvbufPool, FreedBufferIsTakenNext) {
    // Ten keeps the pool above the low mark of 3 throughout, so no growth disturbs the count: 10 -
    // 2 + 1 = 9.
    quodlet::init_recvbufs(10);
    recvbuf *first = quodlet::get_free_recvbuf();
    recvbuf *second = quodlet::get_free_recvbuf();
    ASSERT_NE(first, second);
    quodlet::free_recvbuf(first);
    EXPECT_EQ(9u, quodlet::free_recvbuf_count());
    EXPECT_EQ(first, quodlet::get_free_recvbuf());
}

TEST(RecvbufQueue, HandsOverTheWholeQueueOldestFirst) {
    quodlet::init_recvbufs(10);
    std::vector<recvbuf *> taken;
    for (int32_t length = 1; length <= 3; ++length) {
        taken.push_back(quodlet::get_free_recvbuf());
        taken.back()->received_length = length;
        quodlet::add_full_recvbuf(taken.back());
    }
    recvbuf *chain = quodlet::getrecvbufs();
    std::vector<int32_t> lengths;
    for (recvbuf *b = chain; b != nullptr; b = b->link)
        lengths.push_back(b->received_length);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), lengths);
    EXPECT_EQ(taken.front(), chain);
    EXPECT_EQ(nullptr, quodlet::getrecvbufs()) << "the queue is empty after the hand-over";

    // The next hand-over starts a fresh chain, not one that runs on into the old.
    quodlet::add_full_recvbuf(taken[1]);
    chain = quodlet::getrecvbufs();
    EXPECT_EQ(taken[1], chain);
    // In the first chain taken[1] was linked to taken[2]; this fails if that old link survives the
    // second queueing.
    EXPECT_EQ(nullptr, chain->link);
}

TEST(RecvbufQueue, HandOverRefillsALowPool) {
    quodlet::init_recvbufs(5);
    recvbuf *a = quodlet::get_free_recvbuf();
    recvbuf *b = quodlet::get_free_recvbuf();
    // The two takes found 5 and 4 free, both above 3, so neither grew the pool. The growth checked
    // below therefore comes from getrecvbufs: 3 + 5 = 8 free, 5 + 5 = 10 in total.
    ASSERT_EQ(3u, quodlet::free_recvbuf_count());
    ASSERT_EQ(0u, quodlet::recvbuf_enlargements());
    quodlet::add_full_recvbuf(a);
    quodlet::add_full_recvbuf(b);
    ASSERT_EQ(a, quodlet::getrecvbufs());
    EXPECT_EQ(8u, quodlet::free_recvbuf_count());
    EXPECT_EQ(10u, quodlet::total_recvbuf_count());
}

struct BoundRow {
    const char *name;
    int initial;
    unsigned long final_total;
    unsigned long enlargements;
};
// GoogleTest finds this overload by the argument's type and shows the row's name instead of its
// raw bytes.
void PrintTo(const BoundRow &row, std::ostream *out) {
    *out << row.name;
}

// Takes buffers until the pool is empty and reports what it saw on standard
// output; the pool's complaints reach standard error.
int drain_pool(const BoundRow &row) {
    quodlet::log_to_syslog = 0;
    quodlet::log_progname = "ezxquodlet";
    quodlet::init_recvbufs(row.initial);
    std::set<recvbuf *> seen;
    bool zero_filled = true;
    // Nothing is given back, so the loop ends only because growth stops at the bound and the empty
    // pool then yields null.
    while (recvbuf *b = quodlet::get_free_recvbuf()) {
        zero_filled = zero_filled && all_zero(b);
        seen.insert(b);
    }
    // A buffer handed out twice would make the distinct count smaller than the total.
    printf("%zu distinct, total %lu, enlarged %lu, %s", seen.size(), quodlet::total_recvbuf_count(),
           quodlet::recvbuf_enlargements(), zero_filled ? "zero-filled" : "dirty");
    return 0;
}

class RecvbufBound : public testing::TestWithParam<BoundRow> {};

TEST_P(RecvbufBound, PoolGrowsInFivesUntilFortyThenComplains) {
    const BoundRow &row = GetParam();
    auto result = lab::run_in_child([&row] { return drain_pool(row); });
    ASSERT_TRUE(result.exited);
    std::ostringstream expected_out;
    expected_out << row.final_total << " distinct, total " << row.final_total << ", enlarged "
                 << row.enlargements << ", zero-filled";
    EXPECT_EQ(expected_out.str(), result.out);

    // Once at the bound, each take from a pool of 3 or fewer complains: 3, 2, 1 and 0 left.
    const std::string line = "too many recvbufs allocated (" + std::to_string(row.final_total) + ")\n";
    EXPECT_EQ(line + line + line + line, lab::strip_log_heads(result.err));
}

// The total before a growth decides, not the total after it. From 5, seven growths give exactly 40
// and no more follow; from 3, seven give 38, still below 40, so an eighth makes 43. In the same
// way 39 becomes 44, while 40 never grows.
const BoundRow bound_rows[] = {
    {"FromFiveReachesFortyExactly", 5, 40, 7},  {"FromThreeGrowsPastFortyOnce", 3, 43, 8},
    {"FromThirtyNineGrowsOnce", 39, 44, 1},     {"FromFortyNeverGrows", 40, 40, 0},
    {"FromNothingGrowsFromTheStart", 0, 40, 8},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecvbufBound, testing::ValuesIn(bound_rows),
                         [](const testing::TestParamInfo<BoundRow> &info) { return info.param.name; });

TEST(RecvbufQueue, TellsAboutHandOversAboveDebugLevelFour) {
    // Level 4 must stay silent and 5 must speak, which pins the comparison as strictly greater.
    // The first hand-over finds an empty queue, the second finds two buffers, so both texts appear
    // once and in that order.
    for (int debug : {4, 5}) {
        auto result = lab::run_in_child([debug] {
            quodlet::debug_level = debug;
            quodlet::init_recvbufs(10);
            quodlet::getrecvbufs();
            quodlet::add_full_recvbuf(quodlet::get_free_recvbuf());
            quodlet::add_full_recvbuf(quodlet::get_free_recvbuf());
            quodlet::getrecvbufs();
            return 0;
        });
        EXPECT_EQ(debug > 4 ? "getrecvbufs called, no action here\ngetrecvbufs returning 2 buffers\n" : "",
                  result.out);
    }
}

} // namespace

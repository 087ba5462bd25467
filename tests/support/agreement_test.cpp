// Agreement among time sources: the largest set of different sources with a
// common interval, and that interval's earliest point.
#include "support/agreement.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs find_agreement over a table of intervals, each a low end, a high end and the number of its
// source, and compares the counts and the common interval. It then puts the same intervals through
// within_agreement to check that the two functions fit together.
struct Row {
    const char *name;
    std::vector<quodlet::time_interval> intervals;
    int sources, agreeing;
    double low, high;
};

TEST(Agreement, LargestSetOfSourcesAndItsEarliestPoint) {
    // In "three, one far off", 10 to 12 and 11 to 14 share 11 to 12, so 2 of 3 sources agree. Ends
    // belong to the interval: 10 to 12 and 12 to 13 meet at 12. An unusable claim still counts
    // among the sources, but never among the agreeing.
    const Row rows[] = {
        {"nothing", {}, 0, 0, 0, 0},
        {"one source", {{10, 12, 0}}, 1, 1, 10, 12},
        {"two overlapping", {{10, 12, 0}, {11, 13, 1}}, 2, 2, 11, 12},
        {"two touching", {{10, 12, 0}, {12, 13, 1}}, 2, 2, 12, 12},
        {"two a year apart", {{10, 12, 0}, {10 + 31536000.0, 12 + 31536000.0, 1}}, 2, 1, 10, 12},
        {"one source twice counts once", {{10, 12, 0}, {10.5, 11.5, 0}}, 1, 1, 10, 12},
        {"a source twice beside a liar", {{10, 12, 0}, {10, 12, 0}, {500, 501, 1}}, 2, 1, 10, 12},
        {"three, one far off", {{10, 12, 0}, {500, 501, 1}, {11, 14, 2}}, 3, 2, 11, 12},
        {"three agreeing", {{10, 14, 0}, {11, 13, 1}, {12, 15, 2}}, 3, 3, 12, 13},
        {"the earlier of two equal pairs",
         {{10, 12, 0}, {11, 13, 1}, {50, 52, 2}, {51, 53, 3}},
         4,
         2,
         11,
         12},
        {"an upside-down claim is none", {{12, 10, 0}, {11, 13, 1}}, 2, 1, 11, 13},
        {"not a number is none", {{NAN, 10, 0}, {11, 13, 1}}, 2, 1, 11, 13},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        quodlet::time_agreement found =
            quodlet::find_agreement(row.intervals.data(), static_cast<int>(row.intervals.size()));
        EXPECT_EQ(row.sources, found.sources);
        EXPECT_EQ(row.agreeing, found.agreeing);
        EXPECT_DOUBLE_EQ(row.low, found.low);
        EXPECT_DOUBLE_EQ(row.high, found.high);
        // Whatever within_agreement accepts must contain the earliest common point; intervals it
        // turns down are not checked.
        for (const quodlet::time_interval &interval : row.intervals)
            if (quodlet::within_agreement(interval, found)) {
                EXPECT_TRUE(interval.low <= found.low && found.low <= interval.high);
            }
    }
}

} // namespace

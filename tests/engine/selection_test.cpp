// The sample filter of one server and the choice among servers.
#include "engine/selection.h"
#include "tests/engine/record_builder.h"
#include "tests/lab/child_run.h"

#include <array>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using quodlet::fixed32;
using quodlet::fixed32_min;
using quodlet::server_rec;
using record_builder::ServerList;
using record_builder::widen;

namespace {

constexpr fixed32 missing_weight = 0x400000; // 64 s

// One set of registers and what filter_samples has to make of it. A row may give more delays than
// samples, to show that the surplus is not read; registers it does not mention stay zero, which
// counts as a missing sample.
struct FilterCase {
    const char *name;
    int samples;
    std::vector<fixed32> delays;
    std::vector<fixed32> offsets; // as fixed32; the fixed64 registers hold the same values
    int chosen;                   // register, or -1 for none
    // Sum of the distances from the chosen offset, each halved once per place in the sorted order.
    // For 500 500 300 the order 2 1 0 gives 2000 / 2 + 3000 / 4 = 1750; with the equal pair
    // exchanged it would be 3000 / 2 + 2000 / 4 = 2000, so the sum reveals the order.
    fixed32 dispersion;
};

// clang-format off
const FilterCase filter_cases[] = {
    {"equal delays are not exchanged with each other: 500 500 300 sort to 2 1 0",
     3, {500, 500, 300}, {0, 1000, 3000}, 2, (2000 >> 1) + (3000 >> 2)},
    {"missing samples go last and weigh 64 s: 0 300 200 0 sort to 2 1 0 3",
     4, {0, 300, 200, 0}, {0, 5000, 1000, 0}, 2, (4000 >> 1) + (missing_weight >> 2) + (missing_weight >> 3)},
    {"four equal delays keep register 0 first", 4, {400, 400, 400, 400}, {10, 20, 30, 40}, 0,
     (10 >> 1) + (20 >> 2) + (30 >> 3)},
    {"spreads are magnitudes of signed differences", 3, {100, 200, 300}, {-100, 100, -300}, 0,
     (200 >> 1) + (200 >> 2)},
    {"no usable sample at all", 4, {0, 0, 0, 0}, {0, 0, 0, 0}, -1, missing_weight},
    {"one sample has no dispersion", 1, {700}, {-50}, 0, 0},
    {"registers beyond the sample count are ignored", 2, {500, 400, 100}, {0, 8, 0}, 1, 8 >> 1},
    {"one spread counts at most 64 s", 2, {100, 200}, {0, 0x7FFFFFFF}, 0, missing_weight >> 1},
    {"saturated offsets of opposite sign are far apart", 2, {100, 200}, {0x7FFFFFFF, fixed32_min}, 0,
     missing_weight >> 1},
};
// clang-format on

TEST(FilterSamples, PicksTheSmallestDelayAndWeighsTheRest) {
    // The row with saturated offsets needs a difference wider than 32 bits: 0x7FFFFFFF minus
    // fixed32_min would wrap to -1, and the two would seem to agree instead of reaching the 64 s
    // limit.
    for (const FilterCase &row : filter_cases) {
        SCOPED_TRACE(row.name);
        ServerList list;
        server_rec &record = list.add_blank("127.0.0.2");
        // Set after the list is built, because the constructor saves the count that its destructor
        // restores.
        quodlet::sample_count = row.samples;
        for (size_t i = 0; i < row.delays.size(); ++i) {
            record.filter_delay[i] = row.delays[i];
            record.filter_offset[i] = widen(row.offsets[i]);
            record.filter_offset32[i] = row.offsets[i];
        }
        quodlet::filter_samples(&record);
        // With no usable sample the row's index is -1 and must not reach the vectors; delay and
        // offset are then expected to be zero.
        fixed32 delay = row.chosen < 0 ? 0 : row.delays[row.chosen];
        fixed32 offset = row.chosen < 0 ? 0 : row.offsets[row.chosen];
        EXPECT_EQ(delay, record.delay);
        EXPECT_EQ(widen(offset), record.offset);
        EXPECT_EQ(offset, record.offset32);
        EXPECT_EQ(row.dispersion, record.dispersion);
    }
}

// A change to a record from add_good, which passes as it is, so a row that changes one property
// shows the effect of that test alone.
struct ScreeningCase {
    const char *name;
    std::function<void(server_rec &)> change;
    const char *line; // "" when the record passes
};

constexpr uint32_t now_seconds = record_builder::some_ntp_seconds;

// Limits come in pairs, one value on each side. Delays are 16.16 seconds, so 0x80000 is exactly 8
// s and 0x80001 the next value above it.
const ScreeningCase screening_cases[] = {
    {"a record without data", [](server_rec &r) { r.delay = 0; }, "127.0.0.2: Server dropped: no data\n"},
    {"stratum 15 is accepted", [](server_rec &r) { r.stratum = 15; }, ""},
    {"stratum 16", [](server_rec &r) { r.stratum = 16; }, "127.0.0.2: Server dropped: strata too high\n"},
    {"a delay of 8 s is accepted", [](server_rec &r) { r.delay = 0x80000; }, ""},
    {"a delay just above 8 s", [](server_rec &r) { r.delay = 0x80001; },
     "127.0.0.2: Server dropped: server too far away\n"},
    {"a negative delay counts as far", [](server_rec &r) { r.delay = -1; },
     "127.0.0.2: Server dropped: server too far away\n"},
    {"leap indicator 1 is accepted", [](server_rec &r) { r.leap = 1; }, ""},
    {"leap indicator 3", [](server_rec &r) { r.leap = 3; }, "127.0.0.2: Server dropped: Leap not in sync\n"},
    {"org equal to ref_time is accepted",
     [](server_rec &r) {
         r.ref_time = r.org = {now_seconds, 7};
     },
     ""},
    {"org a fraction before ref_time",
     [](server_rec &r) {
         // Equal seconds and fractions one unit apart, so a comparison of the seconds alone would
         // let this record pass.
         r.org = {now_seconds, 5};
         r.ref_time = {now_seconds, 6};
     },
     "127.0.0.2: Server dropped: server is very broken\n"},
    // Seconds wrap to 0 at 2036-02-07 06:28:16 UTC; a reply just after it
    // still follows a reference time taken just before it.
    {"org just after the 2036 wrap, ref_time just before it, is accepted",
     [](server_rec &r) {
         // Modulo 2^32 the difference 3 - 0xFFFFFFF0 is 19, so org counts as 19 s later although
         // its number is far smaller.
         r.org = {3, 0};
         r.ref_time = {0xFFFFFFF0, 0};
     },
     ""},
    {"org just before the 2036 wrap, ref_time just after it",
     [](server_rec &r) {
         // The reverse difference is 0xFFFFFFED, which is -19 when read as signed, so org lies
         // before the reference.
         r.org = {0xFFFFFFF0, 0};
         r.ref_time = {3, 0};
     },
     "127.0.0.2: Server dropped: server is very broken\n"},
    {"a reference 86400 s old across the 2036 wrap",
     [](server_rec &r) {
         // 0xFFFFFFEF stands 17 s before the wrap, and 86400 - 17 s after it make exactly 86400,
         // the first age that is refused.
         r.org = {86400 - 17, 0};
         r.ref_time = {0xFFFFFFEF, 0};
     },
     "127.0.0.2: Server dropped: Server has gone too long without sync\n"},
    {"a reference 86399 s old is accepted",
     [](server_rec &r) {
         r.ref_time = {now_seconds - 86399, 0};
     },
     ""},
    {"a reference 86400 s old",
     [](server_rec &r) {
         r.ref_time = {now_seconds - 86400, 0};
     },
     "127.0.0.2: Server dropped: Server has gone too long without sync\n"},
    {"the last reply failed authentication", [](server_rec &r) { r.trust = 1; },
     "127.0.0.2: Server dropped: Server is untrusted\n"},
    {"the eighth reply back failed authentication", [](server_rec &r) { r.trust = 0x80; },
     "127.0.0.2: Server dropped: Server is untrusted\n"},
    {"the first failing test names the reason",
     [](server_rec &r) {
         // Three tests fail at once and one line is expected, so this row fixes that stratum is
         // tested before delay and trust.
         r.stratum = 16;
         r.delay = 0x80001;
         r.trust = 1;
     },
     "127.0.0.2: Server dropped: strata too high\n"},
};

// The debug lines go to standard output, so each row runs in a child whose output can be compared
// whole. The list is built inside the child, and the verdict comes back as the exit status.
TEST(SelectServer, ScreeningDropsWithItsDebugLine) {
    for (const ScreeningCase &row : screening_cases) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = lab::run_in_child([&row] {
            ServerList list;
            server_rec &record = list.add_good("127.0.0.2");
            row.change(record);
            quodlet::debug_level = 1;
            // The list holds a single record, so a dropped record leaves nothing to choose and
            // gives 3.
            return quodlet::select_server() == &record ? 0 : 3;
        });
        // The status means something only after a normal exit, so a crashed child ends the test
        // here.
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(row.line[0] == '\0' ? 0 : 3, result.status);
        EXPECT_EQ(row.line, result.out);
        EXPECT_EQ("", result.err);
    }
}

TEST(SelectServer, ScreeningIsSilentWithoutDebug) {
    lab::ChildResult result = lab::run_in_child([] {
        ServerList list;
        list.add_good("127.0.0.2").stratum = 16;
        return quodlet::select_server() == nullptr ? 0 : 3;
    });
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("", result.out);
}

// Rows leave out trailing values they do not depend on. The shared default dispersion of 10 then
// makes the servers tie, and the screening order decides which of them stay in the list.
struct Candidate {
    int stratum;
    fixed32 delay;
    fixed32 offset32;
    fixed32 dispersion = 10;
    int precision = -20;
};

struct ChoiceCase {
    const char *name;
    std::vector<Candidate> servers; // screened in this order
    // Index into servers, and so into the pointers that add_candidates collects in the same order.
    int chosen;                     // index, or -1 for none
};

// The spread figures quoted in the table fit a weight of 3/4 per place in the list, taken as half
// plus a quarter with fractions dropped. For 51212 against two zeros that is 38409 + 28806 =
// 67215, which equals 65536 + 1679 and is removed; 51211 gives 38407 + 28804 = 67211 and stays. A
// spread equal to the limit is therefore already too large. Precision p adds 2^p s in 16.16: 65536
// for 0, 1024 for -6 and 1 for -16.
constexpr fixed32 far_off = 100000; // about 1.5 s

// The choice is the only thing select_server shows, so each row is built so
// that a list kept or ordered wrongly would make another server come first.
// clang-format off
const ChoiceCase choice_cases[] = {
    {"six of one stratum: the worst dispersion is left out although nearest",
     {{2, 500, 0, 10}, {2, 400, 0, 20}, {2, 100, 0, 60}, {2, 300, 0, 30}, {2, 350, 0, 40}, {2, 200, 0, 50}}, 5},
    {"six of equal dispersion: the one screened last is left out",
     {{2, 500, 0}, {2, 400, 0}, {2, 300, 0}, {2, 350, 0}, {2, 200, 0}, {2, 100, 0}}, 4},
    {"a lower stratum screened last enters the full list at its front",
     {{2, 100, 0}, {2, 200, 0}, {2, 300, 0}, {2, 400, 0}, {2, 500, 0}, {1, 900, 0}}, 5},
    {"the last entry falls off when a lower stratum enters",
     // The stratum-1 server disagrees and is removed as an outlier; the
     // nearest stratum-2 server was the one pushed out of the list.
     {{2, 200, 0, 10}, {2, 300, 0, 20}, {2, 400, 0, 30}, {2, 500, 0, 40}, {2, 100, 0, 50}, {1, 900, far_off}}, 0},
    {"strata 1 2 2 3: the list ends before stratum 3",
     {{1, 100, 0}, {2, 200, far_off}, {2, 300, far_off}, {3, 400, 0}}, 1},
    {"strata 2 3 3 stay whole", {{2, 100, 0}, {3, 200, far_off}, {3, 300, far_off}}, 1},
    {"two left: the lower stratum wins whatever the offsets", {{2, 100, 0}, {1, 500, 1000000}}, 1},
    {"two of one stratum: the smaller delay wins whatever the offsets", {{2, 300, 0}, {2, 200, 1000000}}, 1},
    {"two of equal delay: the one that stood second wins", {{2, 200, 0}, {2, 200, 1000000}}, 1},
    {"three of equal delay end in reverse order", {{2, 200, 0}, {2, 200, 0}, {2, 200, 0}}, 2},
    {"offsets 0 100 100000: the third is removed", {{2, 100, 0}, {2, 200, 100}, {2, 300, far_off}}, 0},
    {"a falseticker with the smallest delay is removed", {{2, 100, far_off}, {2, 200, 0}, {2, 300, 100}}, 1},
    // Weighted spreads of 10405 for both the first and the second entry.
    {"of equal spreads the later entry is removed", {{2, 100, 5000}, {2, 200, -4000}, {2, 300, -1500}}, 0},
    {"a falseticker at the saturated offset is removed", {{2, 100, 0x7FFFFFFF}, {2, 200, 0}, {2, 300, 0}}, 1},
    {"one server is chosen without a spread test", {{3, 100, 0x7FFFFFFF}}, 0},
    {"a dropped server takes no place", {{2, 0, 0}, {2, 200, 0}}, 1},
    {"no server passes", {{2, 0, 0}, {16, 200, 0}}, -1},
    // The first server is the one that strays; its weighted spread against
    // the two others is 67211 for 51211 and 67215 for 51212.
    {"precision 0: a spread just below 65536 + 1679 is kept",
     {{2, 100, 51211, 10, 1}, {2, 200, 0, 10, 0}, {2, 300, 0, 10, 1}}, 0},
    {"precision 0: a spread of 65536 + 1679 is removed",
     {{2, 100, 51212, 10, 1}, {2, 200, 0, 10, 0}, {2, 300, 0, 10, 1}}, 1},
    {"precision -6 of the last server: a spread below 1024 + 1679 is kept",
     {{2, 100, 2059, 10, 0}, {2, 200, 0, 10, 0}, {2, 300, 0, 10, -6}}, 0},
    {"precision -6 of the last server: a spread of 1024 + 1679 is removed",
     {{2, 100, 2060, 10, 0}, {2, 200, 0, 10, 0}, {2, 300, 0, 10, -6}}, 1},
    {"precision -16: a spread of 1 + 1679 is removed",
     {{2, 100, 1280, 10, -16}, {2, 200, 0, 10, -16}, {2, 300, 0, 10, -16}}, 1},
    {"precision -16: a spread below 1 + 1679 is kept",
     {{2, 100, 1279, 10, -16}, {2, 200, 0, 10, -16}, {2, 300, 0, 10, -16}}, 0},
    {"precision -20 adds nothing to 1679", {{2, 100, 1280}, {2, 200, 0}, {2, 300, 0}}, 1},
    {"precision 1 adds nothing to 1679", {{2, 100, 1280, 10, 1}, {2, 200, 0, 10, 1}, {2, 300, 0, 10, 1}}, 1},
};
// clang-format on

void add_candidates(ServerList &list, const std::vector<Candidate> &servers,
                    std::vector<server_rec *> *made) {
    for (size_t i = 0; i < servers.size(); ++i) {
        // Starting from a good record means that a candidate fails the screening only through a
        // value its row gives, such as delay 0 or stratum 16. Records are appended, so the list
        // keeps the order of the row.
        server_rec &record = list.add_good("127.0.0." + std::to_string(2 + i));
        record.stratum = static_cast<uint8_t>(servers[i].stratum);
        record.delay = servers[i].delay;
        record.offset32 = servers[i].offset32;
        // Both forms of the offset are kept equal, as they would be after filter_samples.
        record.offset = widen(servers[i].offset32);
        record.dispersion = servers[i].dispersion;
        record.precision = static_cast<int8_t>(servers[i].precision);
        // The pointer stays valid while more records are added, because a deque does not move its
        // elements when it grows at the end.
        made->push_back(&record);
    }
}

// Compares addresses, not contents, so servers with identical values, as in the row of three equal
// delays, can still be told apart.
TEST(SelectServer, RanksCutsAndRemovesOutliers) {
    for (const ChoiceCase &row : choice_cases) {
        SCOPED_TRACE(row.name);
        ServerList list;
        std::vector<server_rec *> made;
        add_candidates(list, row.servers, &made);
        // An index of -1 stands for no server and must not be used on the vector.
        server_rec *expected = row.chosen < 0 ? nullptr : made[row.chosen];
        EXPECT_EQ(expected, quodlet::select_server());
    }
}

// Ranking and removal must happen outside the records. The first row is used because its six
// servers also make one fall out of the list.
TEST(SelectServer, LeavesTheRecordsAsTheyWere) {
    ServerList list;
    std::vector<server_rec *> made;
    add_candidates(list, choice_cases[0].servers, &made);
    std::vector<std::array<unsigned char, sizeof(server_rec)>> before(made.size());
    // Copied only after the last record is linked, since adding a record writes the next pointer
    // of the one before it. The bytes include that pointer, so a relinked list would show up as
    // well.
    for (size_t i = 0; i < made.size(); ++i)
        memcpy(before[i].data(), made[i], sizeof(server_rec));
    quodlet::select_server();
    for (size_t i = 0; i < made.size(); ++i)
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison,cert-exp42-c,cert-flp37-c): every byte
        EXPECT_EQ(0, memcmp(before[i].data(), made[i], sizeof(server_rec))) << "record " << i;
}

// Finds a row by its text, so the caller does not depend on positions in the table. A name that
// was changed in one place only throws and fails the test instead of passing unnoticed.
const ChoiceCase &choice_named(const std::string &name) {
    for (const ChoiceCase &row : choice_cases)
        if (name == row.name)
            return row;
    throw std::invalid_argument(name);
}

// Servers left out of the list, cut off after the second stratum or removed
// as outliers go without a line, even in debug runs.
TEST(SelectServer, ListCutsAndOutliersPrintNothing) {
    // The rows cover a server left out of a full list, one pushed out by a lower stratum, the cut
    // after the second stratum, and an outlier.
    for (const char *name :
         {"six of one stratum: the worst dispersion is left out although nearest",
          "the last entry falls off when a lower stratum enters",
          "strata 1 2 2 3: the list ends before stratum 3", "offsets 0 100 100000: the third is removed"}) {
        SCOPED_TRACE(name);
        const ChoiceCase &row = choice_named(name);
        lab::ChildResult result = lab::run_in_child([&row] {
            ServerList list;
            std::vector<server_rec *> made;
            add_candidates(list, row.servers, &made);
            quodlet::debug_level = 1;
            // Each of the four rows names a winner, so the index is not -1 here. Checking it shows
            // that the silent removal really took place.
            return quodlet::select_server() == made[row.chosen] ? 0 : 3;
        });
        EXPECT_EQ(0, result.status);
        EXPECT_EQ("", result.out);
    }
}

// All samples missing: the filter leaves delay 0, and the screening names it.
TEST(SelectServer, ServerThatNeverAnsweredHasNoData) {
    lab::ChildResult result = lab::run_in_child([] {
        ServerList list;
        // add_good sets a delay that would pass, so the drop can come only from the zero that
        // filter_samples writes over it.
        server_rec &record = list.add_good("127.0.0.9");
        quodlet::sample_count = 4;
        quodlet::filter_samples(&record);
        quodlet::debug_level = 1;
        bool dropped = quodlet::select_server() == nullptr;
        // The dispersion is checked inside the child, where the record lives; the parent sees only
        // the status and the output.
        return dropped && record.dispersion == missing_weight ? 0 : 3;
    });
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("127.0.0.9: Server dropped: no data\n", result.out);
}

} // namespace

// The end of a run's save of its keys and cookies, against what the file
// holds by then: the cookies it left there for a run beside it, or the
// entry another run has written since.
#include "nts/nts_store.h"
#include "support/state_folder.h"
#include "tests/lab/state_folder.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using quodlet::nts_state;

constexpr time_t exchange_time = 1800000000;

constexpr size_t cookie_length = 100; // bytes, each the cookie's value

nts_state state_with(uint8_t key_byte, const std::vector<int> &cookies) {
    nts_state state{};
    memset(state.c2s, key_byte, sizeof state.c2s);
    memset(state.s2c, key_byte + 1, sizeof state.s2c);
    for (int value : cookies) {
        state.cookies[state.cookie_count].length = cookie_length;
        memset(state.cookies[state.cookie_count].bytes, value, cookie_length);
        ++state.cookie_count;
    }
    return state;
}

// count bytes of the value byte, in hex.
std::string hex_of(uint8_t byte, size_t count) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", byte);
    std::string hex;
    for (size_t i = 0; i < count; ++i)
        hex += pair;
    return hex;
}

std::string file_for(uint8_t key_byte, time_t exchanged, const std::vector<int> &cookies) {
    std::string text = "quodlet-nts 1\nke ke.example 4460\nntp ntp.example 123\naead 15\nexchanged " +
                       std::to_string(static_cast<long long>(exchanged)) + "\nc2s " + hex_of(key_byte, 32) +
                       "\ns2c " + hex_of(static_cast<uint8_t>(key_byte + 1), 32) + "\n";
    for (int value : cookies)
        text += "cookie " + hex_of(static_cast<uint8_t>(value), cookie_length) + "\n";
    return text;
}

// The cookie values of a file, in order.
std::vector<int> cookies_of(const std::string &text) {
    std::vector<int> values;
    for (size_t at = text.find("\ncookie "); at != std::string::npos; at = text.find("\ncookie ", at + 1))
        values.push_back(std::stoi(text.substr(at + 8, 2), nullptr, 16));
    return values;
}

struct SaveRow {
    const char *name;
    bool file;                 // whether a file is there when the run saves
    uint8_t file_keys;         // its keys' first byte (the run's are 0x10)
    time_t file_exchanged;     // its exchange's time
    std::vector<int> in_file;  // its cookies
    std::vector<int> ours;     // the run's cookies
    std::vector<int> expected; // the cookies saved, in order
    bool file_kept;            // the file left as it was
    bool clock_known = true;   // the run's clock reads after the floor
};
void PrintTo(const SaveRow &row, std::ostream *out) {
    *out << row.name;
}

class StoreSave : public testing::TestWithParam<SaveRow> {};

TEST_P(StoreSave, KeepsWhatRunsBesideItLeft) {
    const SaveRow &row = GetParam();
    lab::StateFolder folder("zorvel-store");
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(quodlet::state_folder_open());
    const std::string name = "nts-ke.example-4460";
    std::string before = file_for(row.file_keys, row.file_exchanged, row.in_file);
    if (row.file) {
        ASSERT_TRUE(quodlet::state_file_write(name, before));
    }
    quodlet::nts_store_save("ke.example", 4460, "ntp.example", 123, exchange_time, "", state_with(0x10, row.ours),
                            exchange_time + 10, row.clock_known);
    std::string after = lab::read_file(folder.path() + "/" + name);
    quodlet::state_folder_close();
    if (row.file_kept) {
        EXPECT_EQ(before, after);
        return;
    }
    EXPECT_EQ(0u, after.find(file_for(0x10, exchange_time, {}))) << after;
    EXPECT_EQ(row.expected, cookies_of(after)) << after;
}

const SaveRow save_rows[] = {
    {"no_file", false, 0, 0, {}, {1, 2}, {1, 2}, false},
    {"left_cookies_of_our_keys_stay_after_ours", true, 0x10, exchange_time, {7, 8, 9}, {1, 2, 3, 4}, {1, 2, 3, 4, 7, 8, 9},
     false},
    {"no_more_than_eight", true, 0x10, exchange_time, {7, 8, 9, 10, 11}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8},
     false},
    {"a_cookie_of_ours_is_not_doubled", true, 0x10, exchange_time, {2, 9}, {1, 2}, {1, 2, 9}, false},
    {"an_older_exchange_is_replaced", true, 0x30, exchange_time - 60, {7, 8}, {1}, {1}, false},
    {"a_later_exchange_stays", true, 0x30, exchange_time + 60, {7, 8}, {1}, {}, true},
    {"a_later_date_that_is_damage_is_replaced", true, 0x30, exchange_time + time_t{2} * 86400, {7, 8}, {1}, {1}, false},
    {"at_a_lost_clock_any_later_date_stays", true, 0x30, exchange_time + time_t{2} * 86400, {7, 8}, {1}, {}, true, false},
    {"other_keys_of_the_same_time_are_replaced", true, 0x30, exchange_time, {7}, {1}, {1}, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, StoreSave, testing::ValuesIn(save_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

/*
 * Carries a time floor from one run to the next through a small text file in the state folder.
 * Loading parses the file and raises the run's floor; after an authenticated correction the
 * corrected time is written back if it is later. Loading has to come first: otherwise kept_seconds
 * and the run's floor miss the stored time, and an earlier one could overwrite it.
 */
#include "engine/kept_floor.h"
#include "engine/run_state.h"
#include "engine/selection.h"
#include "engine/server.h"
#include "support/floor.h"
#include "support/log.h"
#include "support/state_folder.h"
#include "support/sysclock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quodlet {

const char *const kept_floor_name = "floor";

namespace {

constexpr const char *format_line = "quodlet-floor 1\n";
constexpr int64_t single_server_step = int64_t{30} * 24 * 3600; // seconds one server alone may move it
constexpr int level_warning = 4;

int64_t kept_seconds = 0; // 0: none kept

// "quodlet-floor 1", then the seconds since 1970 on a line of their own.
bool parse_floor(const std::string &text, int64_t *seconds) {
    if (text.compare(0, std::string(format_line).size(), format_line) != 0)
        return false;
    std::string number = text.substr(std::string(format_line).size());
    // The closing newline proves the number is complete: a file cut off after "17000" would
    // otherwise pass as a much earlier time.
    if (number.empty() || number.back() != '\n')
        return false;
    number.pop_back();
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(number.c_str(), &end, 10);
    // errno catches overflow, and *end catches trailing characters, a second line included.
    if (number.empty() || errno != 0 || *end != '\0' || value <= 0 || number.front() == '+')
        return false;
    *seconds = value;
    return true;
}

} // namespace

namespace {

// Not inlined into load_kept_floor, so that a plain run's code stays small.
[[gnu::noinline]] void read_kept_floor() {
    std::string text;
    if (state_file_read(kept_floor_name, &text, "the floor is the build date") != state_read::read)
        return;
    int64_t seconds = 0;
    if (!parse_floor(text, &seconds)) {
        log_msg(level_warning, "%s is damaged: the floor is the build date",
                state_file_path(kept_floor_name).c_str());
        return;
    }
    kept_seconds = seconds;
    raise_run_floor(seconds, state_file_path(kept_floor_name).c_str());
}

} // namespace

void load_kept_floor() {
    // Forgets the value of an earlier run in the same process.
    kept_seconds = 0;
    if (state_folder_is_open())
        read_kept_floor();
}

void keep_floor_after_correction(const server_rec *chosen) {
    if (!state_folder_is_open() || !(chosen->nts != nullptr || auth_enabled))
        return;
    time_t now = sysclock_now();
    if (now == static_cast<time_t>(-1))
        return;
    int64_t moved = static_cast<int64_t>(now);
    // With the floor at day 100 and the clock at day 400, one server moves it to day 130, two
    // agreeing ones to day 400.
    if (agreeing_authenticated < 2)
        moved = std::min(moved, run_floor() + single_server_step);
    if (moved <= run_floor() || moved <= kept_seconds)
        return;
    state_file_write(kept_floor_name, std::string(format_line) + std::to_string(moved) + "\n");
    kept_seconds = moved;
}

} // namespace quodlet

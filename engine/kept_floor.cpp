/*
 * Carries a time floor from one run to the next in a small text file and moves the run's floor
 * with it. load_kept_floor comes first, because it sets kept_seconds, which the raising and
 * lowering compare against. Without an open state folder only the run's floor rises.
 */
#include "engine/kept_floor.h"
#include "engine/run_state.h"
#include "support/floor.h"
#include "support/log.h"
#include "support/state_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quodlet {

const char *const kept_floor_name = "floor";

namespace {

constexpr const char *format_line = "quodlet-floor 1\n";
constexpr int level_warning = 4;

int64_t kept_seconds = 0; // 0: none kept

// "quodlet-floor 1", then the seconds since 1970 on a line of their own.
bool parse_floor(const std::string &text, int64_t *seconds) {
    if (text.compare(0, std::string(format_line).size(), format_line) != 0)
        return false;
    std::string number = text.substr(std::string(format_line).size());
    // The final newline shows the number is whole: a file cut short after "17000" would otherwise
    // read as a much earlier time.
    if (number.empty() || number.back() != '\n')
        return false;
    number.pop_back();
    char *end = nullptr;
    // strtoll reports overflow through errno but doesn't clear it on success.
    errno = 0;
    long long value = strtoll(number.c_str(), &end, 10);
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
    // A missing or damaged file thus leaves 0, not the value of an earlier load.
    kept_seconds = 0;
    if (state_folder_is_open())
        read_kept_floor();
}

void raise_kept_floor(int64_t seconds) {
    if (!state_folder_is_open()) {
        raise_run_floor(seconds);
        return;
    }
    // A repeated or earlier time costs no write and can't move the file back.
    if (seconds <= kept_seconds || seconds <= build_floor_seconds)
        return;
    state_file_write(kept_floor_name, std::string(format_line) + std::to_string(seconds) + "\n");
    kept_seconds = seconds;
    raise_run_floor(seconds, state_file_path(kept_floor_name).c_str());
}

bool kept_floor_in_force() {
    // False once the run's floor differs from the kept one; lower_kept_floor then changes nothing.
    return kept_seconds > build_floor_seconds && run_floor() == kept_seconds;
}

void lower_kept_floor(int64_t seconds) {
    // With a build date of 1000 and 5000 kept, 3000 rewrites the file, while 400 becomes 1000 and
    // removes it.
    seconds = std::max(seconds, build_floor_seconds);
    if (!kept_floor_in_force() || seconds >= kept_seconds)
        return;
    std::string path = state_file_path(kept_floor_name);
    log_msg(level_warning, "%s is ahead of two agreeing servers: lowered to %s", path.c_str(),
            day_text(seconds));
    lower_run_floor(seconds);
    kept_seconds = seconds;
    if (seconds > build_floor_seconds)
        state_file_write(kept_floor_name, std::string(format_line) + std::to_string(seconds) + "\n");
    else
        state_file_remove(kept_floor_name);
}

} // namespace quodlet

/*
 * Opens a pseudo-terminal pair and collects what is written to its slave side, either against a
 * total deadline or until a silence. Both ways of reading go through read_once on the master,
 * whose empty result means that this wait brought nothing. fill does the opposite job and stuffs
 * the channel from the slave side. The last function turns one captured clock command into
 * seconds, so that a test can compare it with a time. Check ok() before any reading or filling,
 * since a failed constructor leaves descriptors at -1.
 */
#include "tests/lab/modem_pty.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <termios.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr size_t read_block = 4096; // bytes per read from the master side

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond counts as 0, which read_chunks takes as the end of its time.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One read from fd once it is readable within `wait_ms`; empty when nothing came.
std::string read_once(int fd, int wait_ms) {
    struct pollfd pending = {fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&pending, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    // A timeout and a failed poll look the same to the caller, as does a failed read below.
    if (ready <= 0)
        return {};
    char buffer[read_block];
    ssize_t got = read(fd, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// The kernel moves written bytes on to the master side a little later, and
// that makes room again: a channel is full once it stays refused this long.
constexpr int settle_wait = 200; // ms

// Needs O_NONBLOCK on fd, which fill sets: a blocking write would wait on a full channel instead
// of being refused. Short writes are counted and the loop goes on.
size_t write_until_refused(int fd) {
    const std::string block(read_block, 'x');
    size_t taken = 0;
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n > 0)
            taken += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            return taken;
    }
}

bool writable_within(int fd, int wait_ms) {
    struct pollfd channel = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&channel, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

bool make_raw(int fd) {
    struct termios mode {};
    if (tcgetattr(fd, &mode) != 0)
        return false;
    cfmakeraw(&mode);
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

} // namespace

ModemPty::ModemPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    const char *name = grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
    if (name != nullptr) {
        slave_path_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    // A slave that cannot be made raw is given up, so that ok() reports false.
    if (slave_ >= 0 && !make_raw(slave_)) {
        close(slave_);
        slave_ = -1;
    }
}

ModemPty::~ModemPty() {
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
}

std::vector<PtyChunk> ModemPty::read_chunks(size_t bytes, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           std::chrono::duration<double>(seconds));
    std::vector<PtyChunk> chunks;
    size_t total = 0;
    while (total < bytes) {
        int wait_ms = milliseconds_until(deadline);
        if (wait_ms == 0)
            break;
        std::string got = read_once(master_, wait_ms);
        // An empty read does not end the loop; the deadline does, and it is checked again first.
        if (got.empty())
            continue;
        total += got.size();
        chunks.push_back({std::move(got), std::chrono::steady_clock::now()});
    }
    return chunks;
}

std::string ModemPty::read_output(double quiet_seconds) {
    std::string output;
    int quiet_ms = static_cast<int>(quiet_seconds * 1000);
    // The quiet time starts anew after each block, so steady output has no overall limit here.
    for (std::string got; !(got = read_once(master_, quiet_ms)).empty();)
        output += got;
    return output;
}

size_t ModemPty::fill() {
    int flags = fcntl(slave_, F_GETFL);
    fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
    size_t taken = 0;
    // Each round fills the channel, then waits up to settle_wait for room to appear; the first
    // wait without room ends it.
    do
        taken += write_until_refused(slave_);
    while (writable_within(slave_, settle_wait));
    // The caller's flags come back, so later writes through slave_ block or not as before.
    fcntl(slave_, F_SETFL, flags);
    return taken;
}

std::string joined(const std::vector<PtyChunk> &chunks) {
    std::string bytes;
    for (const auto &chunk : chunks)
        bytes += chunk.bytes;
    return bytes;
}

long long clock_command_seconds(const std::string &command) {
    static const std::regex shape(R"re(AT\+CCLK="(\d{2,3})/(\d\d)/(\d\d),(\d\d):(\d\d):(\d\d)"\r)re");
    if (command.empty() || command.back() != '\0')
        return -1;
    const std::string text = command.substr(0, command.size() - 1);
    std::smatch field;
    if (!std::regex_match(text, field, shape))
        return -1;
    struct tm calendar {};
    // The command counts years from 2000 and tm_year from 1900: "24" becomes 124, which is 2024.
    // Months start at 0, so "01" becomes 0.
    calendar.tm_year = std::stoi(field[1]) + 100;
    calendar.tm_mon = std::stoi(field[2]) - 1;
    calendar.tm_mday = std::stoi(field[3]);
    calendar.tm_hour = std::stoi(field[4]);
    calendar.tm_min = std::stoi(field[5]);
    calendar.tm_sec = std::stoi(field[6]);
    return static_cast<long long>(timegm(&calendar));
}

} // namespace lab

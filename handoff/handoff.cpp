// The hand-off: the engine runs under an alarm; after a good run the user's
// time difference goes into the system clock, the TZ offset into the time
// we send, and the local calendar time into the modem's clock.
#include "handoff/handoff.h"
#include "engine/engine.h"
#include "support/sysclock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

int diffHour = 0;
int diffMinute = 0;
void (*modem_clock_progress)(bool pause_begins) = nullptr;

namespace {

constexpr unsigned startup_limit = 30; // s; bounds the engine's start-up (name lookup above all)
constexpr long long seconds_per_hour = 3600;
constexpr long long seconds_per_minute = 60;
constexpr int drain_wait = 1000; // ms a full channel gets to make room for one command
constexpr const char *default_channel = "/dev/mux4";
constexpr const char *no_channel = "none";
std::string channel_path = default_channel;
int early_fd = -1;   // opened by open_modem_channel_now
int early_errno = 0; // why that open failed; 0: it was not tried

// Goes to the modem ahead of the clock command; its answer is never read.
constexpr char query_command[] = "AT+ENTTIME?\r";
// Years, months, days, hours, minutes, seconds as ints: room for any of them.
constexpr size_t clock_command_room = 96;

struct zone_offset {
    char sign = '+';
    int hours = 0;
    int minutes = 0; // left out of TZ: 0
    int seconds = 0; // left out of TZ: 0
};

// Reads TZ as "GMT" sign hours[:minutes[:seconds]]. Without the "GMT", the
// sign and the hours there is no offset to take.
bool parse_zone(const char *tz, zone_offset *zone) {
    // NOLINTNEXTLINE(cert-err34-c): this pattern is what TZ is read with; an unread field stays 0
    return sscanf(tz, "GMT%c%d:%d:%d", &zone->sign, &zone->hours, &zone->minutes, &zone->seconds) >= 2;
}

// In 64 bits, so that no TZ text can overflow the sum.
long long zone_seconds(const zone_offset &zone) {
    long long offset = zone.hours * seconds_per_hour + zone.minutes * seconds_per_minute + zone.seconds;
    return zone.sign == '-' ? -offset : offset;
}

} // namespace

long long tz_offset() {
    const char *tz = getenv("TZ");
    zone_offset zone;
    if (tz == nullptr || !parse_zone(tz, &zone))
        return 0;
    printf("%c %d %d %d\n", zone.sign, zone.hours, zone.minutes, zone.seconds);
    return zone_seconds(zone);
}

namespace {

// The user's time difference goes into the system clock itself, so that the
// handset and the modem agree. A refusal leaves the clock as the engine set it.
void apply_time_difference(struct timeval *now) {
    if (diffHour == 0 && diffMinute == 0)
        return;
    now->tv_sec += diffHour * seconds_per_hour + diffMinute * seconds_per_minute;
    quodlet::sysclock.set_time(now, nullptr);
}

void wait_writable(int fd) {
    struct pollfd channel = {fd, POLLOUT, 0};
    while (poll(&channel, 1, drain_wait) < 0 && errno == EINTR) {
    }
}

// One write of one whole command. The channel is non-blocking, so a busy
// modem gets one moment to make room; a part of a command is no command.
ssize_t write_command(int fd, const char *text, size_t size) {
    bool waited = false;
    for (;;) {
        ssize_t written = write(fd, text, size);
        if (written >= 0)
            return written;
        if (errno == EINTR)
            continue;
        bool busy = errno == EAGAIN || errno == EWOULDBLOCK;
        if (!busy || waited)
            return -1;
        waited = true;
        wait_writable(fd); // whatever it reports, the next write tells
    }
}

// The modem needs its second after the query; a stray signal must not cut it short.
void pause_one_second() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Formats the clock command with its terminating zero byte; returns its size.
size_t format_clock_command(const struct tm &local, char (&command)[clock_command_room]) {
    int length =
        snprintf(command, sizeof command, "AT+CCLK=\"%02d/%02d/%02d,%02d:%02d:%02d\"\r", local.tm_year - 100,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return static_cast<size_t>(length) + 1;
}

// Returns false, with the reason on standard error, when the clock command did not go out whole.
bool write_clock_command(int fd, const struct tm &local) {
    char command[clock_command_room];
    size_t size = format_clock_command(local, command);
    ssize_t written = write_command(fd, command, size);
    if (written < 0) {
        fprintf(stderr, "modem clock write failed: %s\n", strerror(errno));
        return false;
    }
    if (static_cast<size_t>(written) != size) {
        fprintf(stderr, "modem clock write failed: %zd of %zu bytes written\n", written, size);
        return false;
    }
    return true;
}

int open_channel(int *error) {
    // O_NOCTTY: a terminal channel must never become our controlling terminal.
    int fd = open(modem_channel_path(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    *error = fd < 0 ? errno : 0;
    return fd;
}

void progress(bool pause_begins) {
    if (modem_clock_progress != nullptr)
        modem_clock_progress(pause_begins);
}

// Writes the query, then the clock command a second later.
int write_modem_clock(const struct tm &local) {
    int error = early_errno;
    int fd = early_fd;
    early_fd = -1;
    early_errno = 0;
    if (fd < 0 && error == 0)
        fd = open_channel(&error);
    if (fd < 0) {
        printf("open failed!");
        fflush(stdout);
        fprintf(stderr, "can't open the modem channel %s: %s\n", modem_channel_path(), strerror(error));
        return 1;
    }
    // The pause is told before the query goes out: a stop once the modem has
    // seen anything then always hears that its clock was not set.
    progress(true);
    write_command(fd, query_command, sizeof query_command); // the modem may ignore it; we go on
    pause_one_second();
    bool written = write_clock_command(fd, local);
    close(fd);
    if (written)
        progress(false);
    return written ? 0 : 1;
}

bool no_modem_clock() {
    return strcmp(modem_channel_path(), no_channel) == 0;
}

// The time to send: the system time, the TZ offset added, broken down by the
// platform's own zone rules. False, with the reason on standard error, when
// there is no such time.
bool modem_time(struct tm *local) {
    struct timeval now {};
    if (quodlet::sysclock.get_time(&now) != 0) {
        fprintf(stderr, "modem clock not set: cannot read the system clock: %s\n", strerror(errno));
        return false;
    }
    apply_time_difference(&now);
    time_t seconds = now.tv_sec + tz_offset();
    tzset(); // localtime_r need not notice a TZ changed since the last look
    if (localtime_r(&seconds, local) == nullptr) {
        fprintf(stderr, "modem clock not set: time %lld is out of range\n", static_cast<long long>(seconds));
        return false;
    }
    return true;
}

} // namespace

void set_modem_channel(const char *path) {
    channel_path = path != nullptr && path[0] != '\0' ? path : default_channel;
}

const char *modem_channel_path() {
    return channel_path.c_str();
}

void open_modem_channel_now() {
    if (early_fd >= 0 || no_modem_clock())
        return;
    early_fd = open_channel(&early_errno);
}

int handoff_sync(int argc, char **argv) {
    alarm(startup_limit);
    int status = quodlet::engine_main(argc, argv);
    alarm(0); // also stops the engine's tick timer: alarm and interval timer are one timer
    if (status != 0)
        return 1;
    struct tm local {};
    if (!modem_time(&local))
        return 1;
    if (no_modem_clock())
        return 0;
    return write_modem_clock(local);
}

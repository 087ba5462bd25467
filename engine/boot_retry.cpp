#include "engine/boot_retry.h"
#include "support/log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quodlet {
namespace {

// An array of its own, which the plain path's link order puts up front.
constexpr char retry_variable[] = "QUODLET_BOOT_RETRY";
constexpr long max_budget_seconds = 120; // the boot unit's start-up limit
constexpr long first_wait_seconds = 1;   // then doubled for every attempt
constexpr long max_wait_seconds = 16;
constexpr int level_notice = 5;

long budget_seconds = 0; // 0: no retry
long wait_seconds = first_wait_seconds;
int attempt = 1;
struct timespec started {};

double seconds_since(const struct timespec &then) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) +
           static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// The tick timer's signal interrupts the sleep; it goes on until the time is up.
void sleep_for(long seconds) {
    struct timespec left = {seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

void boot_retry_start() {
    budget_seconds = 0;
    wait_seconds = first_wait_seconds;
    attempt = 1;
    clock_gettime(CLOCK_MONOTONIC, &started);
    const char *value = secure_getenv(retry_variable);
    if (value == nullptr || *value == '\0')
        return;
    char *end = nullptr;
    errno = 0;
    long seconds = strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0 || seconds > max_budget_seconds) {
        log_msg(level_notice, "%s=%s is not a number of seconds from 0 to %ld: no retry", retry_variable,
                value, max_budget_seconds);
        return;
    }
    budget_seconds = seconds;
}

bool boot_retry_wait(const char *reason) {
    if (budget_seconds == 0 ||
        seconds_since(started) + static_cast<double>(wait_seconds) > static_cast<double>(budget_seconds))
        return false;
    ++attempt;
    log_msg(level_notice, "%s: attempt %d in %ld s", reason, attempt, wait_seconds);
    sleep_for(wait_seconds);
    if (wait_seconds < max_wait_seconds)
        wait_seconds *= 2;
    return true;
}

} // namespace quodlet

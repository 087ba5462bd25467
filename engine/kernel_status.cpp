#include "engine/kernel_status.h"
#include "engine/server.h"
#include "support/log.h"
#include "support/sysclock.h"

#include <algorithm>
#include <cstdint>

namespace quodlet {
namespace {

constexpr int64_t usec_per_second = 1000000;
// The kernel counts the clock unsynchronised once its maximum error passes
// 16 s; a larger bound says nothing more.
constexpr int64_t max_error_limit_usec = 16 * usec_per_second;

// A non-negative 16.16 value in microseconds, rounded up: an error bound
// must not come out smaller than it is.
int64_t fixed32_usec(fixed32 value) {
    if (value <= 0)
        return 0;
    return (static_cast<int64_t>(value) * usec_per_second + 0xffff) >> 16;
}

long held(int64_t usec) {
    return static_cast<long>(std::min(usec, max_error_limit_usec));
}

} // namespace

// The maximum error is the chosen server's root distance: half of the round
// trip to the reference (the server's root delay plus our delay to it) plus
// the server's root dispersion plus the spread of our samples. The estimated
// error is that spread alone, the part our own measurement shows.
void tell_kernel_synchronised(const server_rec *chosen) {
    struct timex state {};
    if (sysclock.kernel_status(&state) == -1) {
        log_msg(3, "can't tell the kernel the clock is synchronised: %m");
        return;
    }
    int64_t spread = fixed32_usec(chosen->dispersion);
    int64_t distance = (fixed32_usec(chosen->root_delay) + fixed32_usec(chosen->delay) + 1) / 2 +
                       fixed32_usec(chosen->root_dispersion) + spread;
    int status = state.status & ~STA_UNSYNC;
    state = {};
    state.modes = ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
    state.status = status;
    state.maxerror = held(distance);
    state.esterror = held(spread);
    if (sysclock.kernel_status(&state) == -1)
        log_msg(3, "can't tell the kernel the clock is synchronised: %m");
}

} // namespace quodlet

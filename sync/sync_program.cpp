#include "sync/sync_program.h"
#include "handoff/handoff.h"
#include "sync/rights.h"
#include "sync/sync_request.h"
#include "sync/window_channel.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>

#ifndef ZORVEL_MODEM_SETTING
#define ZORVEL_MODEM_SETTING "/etc/zorvel/modem"
#endif

const char *modem_setting_file = ZORVEL_MODEM_SETTING;

namespace {

constexpr int refused_status = 2;

void set_zone(const char *tz) {
    if (tz != nullptr)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
}

} // namespace

int sync_program_main(int argc, char **argv, int (*body)(int argc, char **argv)) {
    // The window reads the end of our output and our status; a window that
    // went away must not end us in the middle of a write.
    signal(SIGPIPE, SIG_IGN);
    SyncRequest request;
    if (!read_sync_request(argc, argv, &request))
        return refused_status;
    Caller caller;
    const bool for_caller = started_for_caller(&caller);
    if (for_caller) {
        if (!sync_request_trusted(request))
            return refused_status;
        // Nothing of the caller's environment reaches the engine or the zone rules.
        clearenv();
    }
    set_zone(request.tz);
    const char *channel =
        request.modem != nullptr ? request.modem : machine_modem_channel(modem_setting_file);
    set_modem_channel(channel);
    if (for_caller) {
        open_modem_channel_now(); // a channel that only root may open
        if (!keep_only_clock_rights(caller, engine_binds_ntp_port(request), engine_reads_key_file(request)))
            return refused_status;
    }
    // Set after any change of our identity, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    diffHour = request.hours;
    diffMinute = request.minutes;
    report_clock_changes();
    report_modem_progress();
    stop_when_the_window_goes();
    const int status = body(request.engine_argc, request.engine_argv);
    fflush(stdout);
    fflush(stderr);
    return status;
}

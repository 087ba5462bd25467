#include "sync/sync_program.h"
#include "engine/run_state.h"
#include "handoff/handoff.h"
#include "support/key_table.h"
#include "sync/rights.h"
#include "sync/sync_request.h"
#include "sync/system_zone.h"
#include "sync/window_channel.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>

#ifndef ZORVEL_MODEM_SETTING
#define ZORVEL_MODEM_SETTING "/etc/zorvel/modem"
#endif

const char *modem_setting_file = ZORVEL_MODEM_SETTING;

namespace {

constexpr int refused_status = 2;

// pkexec passes our status through as its own, and its own 126 and 127 say
// that we never ran: ours stay below them.
constexpr int lowest_elevation_status = 126;

int refused(const std::string &reason) {
    if (!reason.empty())
        fprintf(stderr, "zorvel-sync: %s\n", reason.c_str());
    return refused_status;
}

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
    report_program_started();
    SyncRequest request;
    std::string reason;
    if (!read_sync_request(argc, argv, &request, &reason))
        return refused(reason);
    Caller caller;
    const bool for_caller = started_for_caller(&caller);
    std::string zone;
    if (for_caller) {
        if (!sync_request_trusted(request, &reason))
            return refused(reason);
        // Nothing of the caller's environment reaches the engine or the zone
        // rules, and the zone is the file we found, not a path they named.
        clearenv();
        if (request.tz != nullptr && system_zone(request.tz, &zone))
            request.tz = zone.c_str();
    }
    set_zone(request.tz);
    const char *channel =
        request.modem != nullptr ? request.modem : machine_modem_channel(modem_setting_file);
    set_modem_channel(channel);
    if (for_caller) {
        // What only root may open is opened while we are root, so that the
        // servers' answers reach a process that can do nothing but set the
        // clock: the modem channel, root's key file, and no NTP port to bind
        // (the engine's -u, whatever the caller asked).
        open_modem_channel_now();
        if (engine_reads_key_file(request))
            quodlet::open_key_file_now(quodlet::key_file_path);
        quodlet::unprivileged_port_default = 1;
        if (!keep_only_clock_rights(caller))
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
    return status < lowest_elevation_status ? status : 1;
}

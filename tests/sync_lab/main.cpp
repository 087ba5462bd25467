// zorvel-sync-lab: the synchronisation program as the tests run it. The
// lab's fake clock sits behind the clock seam when the test process had one
// (ZORVEL_LAB_CLOCK), so that the clock calls are recorded as before; the
// hand-off can be replaced by a stand-in (ZORVEL_LAB_BODY) and the modem
// setting file moved (ZORVEL_LAB_MODEM_SETTING), and so can the key file
// that an elevated run reads in place of root's (ZORVEL_LAB_KEY_FILE). Nothing of this is in the
// installed program.
#include "engine/run_state.h"
#include "handoff/handoff.h"
#include "support/sysclock.h"
#include "sync/sync_program.h"
#include "tests/lab/fake_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr long sep_4_2006_104208 = 1157366528; // seconds since 1970, UTC

// Prints "engine: ARG ARG ..." on standard error; ZORVEL_LAB_STATUS is the result.
int recordEngine(int argc, char **argv) {
    std::string line = "engine:";
    for (int i = 0; i < argc; ++i)
        line += std::string(" ") + argv[i];
    fprintf(stderr, "%s%s\n", line.c_str(), argv[argc] == nullptr ? "" : " <no null>");
    const char *status = getenv("ZORVEL_LAB_STATUS");
    return status != nullptr ? atoi(status) : 0;
}

// Prints "zone: TZ" on standard error: the zone the hand-off would use.
int recordZone(int, char **) {
    const char *tz = getenv("TZ");
    fprintf(stderr, "zone: %s\n", tz != nullptr ? tz : "(none)");
    return 0;
}

// A hand-off that has set the clock and then takes its time.
int setClockThenWait(int, char **) {
    struct timeval moved = {sep_4_2006_104208, 0};
    quodlet::sysclock.set_time(&moved, nullptr);
    fputs("clock set, waiting\n", stderr);
    pause();
    return 0;
}

// A server that keeps the engine waiting until the window stops us.
int waitUntilStopped(int, char **) {
    pause();
    return 1;
}

int (*chosenBody())(int, char **) {
    const char *body = getenv("ZORVEL_LAB_BODY");
    if (body == nullptr || strcmp(body, "handoff") == 0)
        return handoff_sync;
    if (strcmp(body, "record") == 0)
        return recordEngine;
    if (strcmp(body, "zone") == 0)
        return recordZone;
    if (strcmp(body, "set_clock_then_wait") == 0)
        return setClockThenWait;
    return waitUntilStopped;
}

} // namespace

int main(int argc, char **argv) {
    lab::install_fake_clock_from_environment();
    if (const char *setting = getenv("ZORVEL_LAB_MODEM_SETTING"))
        modem_setting_file = setting;
    if (const char *keys = getenv("ZORVEL_LAB_KEY_FILE"))
        quodlet::key_file_path = keys;
    return sync_program_main(argc, argv, chosenBody());
}

// The hand-off: run the engine, then apply the time difference and the TZ
// offset and write the local time into the modem clock.
#pragma once

// The user's time difference, set by the window's spin boxes.
extern int diffHour;   // -12 .. 12
extern int diffMinute; // 0 .. 50

// The modem channel the local time is written to: "/dev/mux4" until set;
// a null or empty path sets it back. "none" means this machine has no
// modem clock: the hand-off then writes nothing there and succeeds.
void set_modem_channel(const char *path);
const char *modem_channel_path();
// Opens the channel now rather than after the engine's run, for a caller
// that gives up its rights before the run; a failure is still reported
// where the hand-off writes the modem.
void open_modem_channel_now();

// Called just before the modem's one-second pause (true) and once the
// clock command went out whole (false); null: nobody listens.
extern void (*modem_clock_progress)(bool pause_begins);

// The offset written in TZ as "GMT" sign hours[:minutes[:seconds]], in
// seconds, announced on standard output; 0 when there is none.
long long tz_offset();

// 0 when the engine succeeded and the modem clock was written (or there is
// none), 1 otherwise.
int handoff_sync(int argc, char **argv);

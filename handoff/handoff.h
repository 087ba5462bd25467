// The hand-off: run the engine, then apply the time difference and the TZ
// offset and write the local time into the modem clock.
#pragma once

// The user's time difference, set by the window's spin boxes.
extern int diffHour;   // -12 .. 12
extern int diffMinute; // 0 .. 50

// The modem channel: ZORVEL_MODEM when set, else "/dev/mux4".
const char *modem_channel_path();

// The offset written in TZ as "GMT" sign hours[:minutes[:seconds]], in
// seconds, announced on standard output; 0 when there is none.
long long tz_offset();

// 0 when the engine succeeded and the modem clock was written, 1 otherwise.
int handoff_sync(int argc, char **argv);

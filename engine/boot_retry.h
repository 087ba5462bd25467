// A bounded retry for runs at boot, where the network may be "online" before
// its name servers or routes answer: when QUODLET_BOOT_RETRY gives a number
// of seconds, a run in which no server name resolved, or no server answered
// at all, is tried again after a growing wait, as long as the new attempt
// starts within that many seconds of the first.
#pragma once

namespace quodlet {

// Reads the variable at the start of a run (one line when its value is no
// number of seconds, and then no retry) and starts the run's clock.
void boot_retry_start();

// After an attempt that heard nothing: false when no retry is asked for or
// its time is spent; otherwise logs the attempt to come with reason, waits,
// and returns true.
bool boot_retry_wait(const char *reason);

} // namespace quodlet

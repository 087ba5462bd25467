// Where the engine asks Roughtime: only when the clock reads before the
// floor (a lost clock) and a server list is named; otherwise a run sends no
// Roughtime request and loads nothing for it.
#pragma once

namespace quodlet {

// Before the run's key exchanges and requests: asks the list's servers and,
// when they agree, holds the time they agreed on (support/known_time.h) and
// raises the floor to its start. Without agreement the run goes on under
// the wrong-clock rules. The run's server names (the arguments from first
// to argc - 1) are looked up meanwhile, under the same limit as the
// Roughtime hosts', not after them.
void ask_roughtime_when_clock_lost(int argc, char **argv, int first);

// After a certificate was refused on its dates alone: asks as above, once
// in a run, when no time is known yet. True when servers agreed.
bool ask_roughtime_after_date_refusal();

} // namespace quodlet

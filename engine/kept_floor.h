// The floor that follows the evidence: a moment that independent
// authenticated sources agreed had already passed, kept in the state folder,
// raises the next run's floor above the build date, so that a board that
// boots at 1970 still refuses certificates and answers that were already
// past then. One server's word never moves it: a server that authenticates
// but lies could otherwise push the floor past the true time and lock every
// honest server out.
#pragma once
#include <cstdint>

namespace quodlet {

// The file of the state folder that holds it; removing it clears the floor.
extern const char *const kept_floor_name;

// Raises the run's floor to the kept time, when the folder holds one later
// than the build date. A damaged file is ignored with one line.
void load_kept_floor();

// The one way up: evidence says the true time is past seconds (since 1970):
// two independent authenticated NTP servers with a common interval, or any
// other source of agreed signed time. The run's floor is raised to it, and
// the kept one too when there is a state folder; neither is lowered here.
void raise_kept_floor(int64_t seconds);

// Whether this run's floor came from the kept file, above the build date.
bool kept_floor_in_force();

// The one way down: two independent authenticated servers agree on a time
// before the kept floor, so the file was written from lies (or by hand).
// Logs one warning naming the file and lowers the run's floor and the file
// to seconds (never below the build date; at it, the file goes).
void lower_kept_floor(int64_t seconds);

} // namespace quodlet

// The floor that follows the clock: the time of the last authenticated
// correction, kept in the state folder, raises the next run's floor above
// the build date, so that a board that boots at 1970 still refuses
// certificates and answers that were already past at that correction.
#pragma once

namespace quodlet {

struct server_rec;

// The file of the state folder that holds it; removing it clears the floor.
extern const char *const kept_floor_name;

// Raises the run's floor to the kept time, when the folder holds one later
// than the build date. A damaged file is ignored with one line.
void load_kept_floor();

// After a correction to an authenticated server: the corrected time becomes
// the kept floor. A ratchet: it moves only forward, and by at most 30 days
// in one run unless at least two authenticated servers agreed, so that one
// server far ahead can't push it out of reach.
void keep_floor_after_correction(const server_rec *chosen);

} // namespace quodlet

// The program's floor: a moment the true time is known to be after. No
// server's answer below it is taken, and the key exchange judges a clock
// below it to be wrong. It starts at this program's build date, the
// source's date, and a run may raise it when it learns of a later moment.
#pragma once
#include <cstdint>

namespace quodlet {

// Seconds since 1970 of this program's build: SOURCE_DATE_EPOCH when the
// build had it, else the date of the source's last commit, else the moment
// of configuring. Two builds of one source agree on it.
extern const int64_t build_floor_seconds;

// The floor of the current run, in seconds since 1970.
int64_t run_floor();

// Raises the current run's floor to seconds when that is later than it;
// only evidence that it was wrong lowers it (lower_run_floor).
void raise_run_floor(int64_t seconds);

// Lowers the current run's floor to seconds, never below the build date:
// only when agreeing evidence shows that a kept floor was wrong. Its origin
// stays, unless the floor is the build date again.
void lower_run_floor(int64_t seconds);

// Raises it as above, naming where the later moment was kept (a file's
// path), so that a refusal because of it can say so.
void raise_run_floor(int64_t seconds, const char *origin);

// Where the current floor was kept; null while it is the build date.
const char *run_floor_origin();

// Back to the build date: the start of every run.
void reset_run_floor();

// "YYYY-MM-DD" (UTC) of seconds since 1970, from the text ring; "unknown"
// when the date cannot be had.
const char *day_text(int64_t seconds);

} // namespace quodlet

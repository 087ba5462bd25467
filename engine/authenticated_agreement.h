// The agreement among a run's authenticated servers, judged after the
// screening tests and before the floor's: whether independent servers share
// a common interval, which of them form a majority, and what that says of
// the floor. One server that authenticates but lies must neither set the
// clock against the others nor move the floor.
#pragma once
#include "support/agreement.h"
#include <sys/time.h>

namespace quodlet {

struct server_rec;

// The last judgement: its sources are the independent authenticated servers
// that passed screening, agreeing the most of them with a common interval.
extern time_agreement authenticated_agreement;

// Set when a run that names an nts:// server has two or more independent
// authenticated servers and no majority of them agrees.
extern bool authenticated_disagree;

// Forgets the last judgement: the start of every selection.
void forget_authenticated_agreement();

// Judges the screened records (those that passed every test but the
// floor's) at the clock reading now. Answers are judged against the build
// floor here, so that a wrong kept floor cannot hide the servers that show
// it is wrong: when two or more agree before it, it is lowered. Without a
// reading (null) the servers are judged by their offsets alone, and the
// floor is neither judged nor moved.
void judge_authenticated_agreement(server_rec *const *screened, int count, const struct timeval *now);

// Whether the majority rule keeps this record out of the selection: the run
// names an nts:// server, a majority was needed, and the record is not one
// of it.
bool outside_majority(const server_rec *record);

// After a correction: the agreement, when two or more servers gave it,
// raises the kept floor to the earliest point of their common interval.
void keep_agreed_floor();

} // namespace quodlet

// The run's known time from Roughtime: the servers of the list asked in a
// chain, their answers agreed on, a contradiction kept as a report.
#pragma once
#include "roughtime/rt_agreement.h"

namespace quodlet {

// Reads the list QUODLET_ROUGHTIME names and asks its servers, each
// within timeout seconds. False (with a line) without a list, with fewer
// than three servers, or without agreement; on a contradiction it logs
// "Roughtime servers contradict each other" and keeps the report.
bool rt_known_time(double timeout, rt_outcome *outcome);

} // namespace quodlet

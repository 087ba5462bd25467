// What the answers of a chain say together. Each reply's interval (MIDP
// plus or minus RADI) is widened by its round trip and moved to the end of
// the chain by the time elapsed since; the servers agree when intervals of
// at least two distinct keys share a common part and no earlier reply lies
// wholly after a later one, which would prove a server wrong.
#pragma once
#include "roughtime/rt_chain.h"

#include <vector>

namespace quodlet {

struct rt_interval {
    double earliest = 0; // seconds since 1970, UTC
    double latest = 0;
};

// The interval of one answered exchange at monotonic time at.
rt_interval rt_interval_of(const rt_exchange &exchange, double at);

struct rt_outcome {
    bool agreed = false;
    bool contradiction = false;
    int agreeing = 0;       // distinct keys sharing the common part
    rt_interval known;      // the common part, at measured_at
    double measured_at = 0; // monotonic seconds: the end of the chain
};

rt_outcome rt_agree(const std::vector<rt_exchange> &exchanges);

} // namespace quodlet

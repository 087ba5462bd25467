#include "roughtime/rt_agreement.h"

#include <algorithm>

namespace quodlet {

rt_interval rt_interval_of(const rt_exchange &exchange, double at) {
    double round_trip = exchange.received - exchange.sent;
    double moved = at - exchange.received;
    double middle = static_cast<double>(exchange.reading.midpoint);
    double radius = static_cast<double>(exchange.reading.radius);
    return {middle - radius - round_trip + moved, middle + radius + round_trip + moved};
}

rt_outcome rt_agree(const std::vector<rt_exchange> &exchanges) {
    rt_outcome outcome;
    std::vector<const rt_exchange *> answered;
    for (const auto &exchange : exchanges)
        if (exchange.answered)
            answered.push_back(&exchange);
    if (answered.empty())
        return outcome;
    outcome.measured_at = answered.back()->received;

    // Causal order, on the signed values alone: what a server said earlier
    // can't lie wholly after what a later one said.
    for (size_t i = 0; i < answered.size(); ++i)
        for (size_t j = i + 1; j < answered.size(); ++j) {
            const rt_reading &early = answered[i]->reading, &late = answered[j]->reading;
            if (static_cast<double>(early.midpoint) - early.radius >
                static_cast<double>(late.midpoint) + late.radius)
                outcome.contradiction = true;
        }

    // The largest group sharing a point: some interval's start is such a point.
    std::vector<rt_interval> intervals;
    intervals.reserve(answered.size());
    for (const auto *exchange : answered)
        intervals.push_back(rt_interval_of(*exchange, outcome.measured_at));
    int best = 0;
    rt_interval best_part;
    for (const auto &candidate : intervals) {
        int count = 0;
        rt_interval part{candidate.earliest, 1e300};
        for (const auto &other : intervals)
            if (other.earliest <= candidate.earliest && candidate.earliest <= other.latest) {
                ++count;
                part.earliest = std::max(part.earliest, other.earliest);
                part.latest = std::min(part.latest, other.latest);
            }
        if (count > best) {
            best = count;
            best_part = part;
        }
    }
    outcome.agreeing = best;
    outcome.known = best_part;
    outcome.agreed = best >= 2 && !outcome.contradiction;
    return outcome;
}

} // namespace quodlet

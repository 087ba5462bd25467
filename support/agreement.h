// Agreement among time sources: each source says the true time lies in an
// interval; sources agree when their intervals share a point. Used by the
// NTP selection (authenticated servers) and meant for any other source of
// signed time intervals, so it knows nothing of where an interval came from
// beyond the number of the source that gave it.
#pragma once

namespace quodlet {

// One source's claim, in seconds since 1970: the true time is within
// [low, high]. source numbers the independent source that made it; two
// intervals of one source count as one voice.
struct time_interval {
    double low;
    double high;
    int source;
};

// The largest number of different sources whose intervals share a point,
// and the earliest such common interval.
struct time_agreement {
    int sources = 0;  // different sources among the intervals
    int agreeing = 0; // the most of them with a common interval (0 with none)
    double low = 0;   // that common interval's earliest point
    double high = 0;  // and its end
};

time_agreement find_agreement(const time_interval *intervals, int count);

// Whether an interval holds the agreement's earliest point: the interval
// is one of the agreeing ones.
bool within_agreement(const time_interval &interval, const time_agreement &agreement);

} // namespace quodlet

#include "support/agreement.h"

namespace quodlet {
namespace {

bool holds(const time_interval &interval, double point) {
    return interval.low <= point && point <= interval.high;
}

// Different sources among the intervals that hold point (every one when
// point is unset); high becomes the earliest end among them.
int sources_holding(const time_interval *intervals, int count, const double *point, double *high) {
    int distinct = 0;
    for (int i = 0; i < count; ++i) {
        if (point != nullptr && !holds(intervals[i], *point))
            continue;
        if (point != nullptr && intervals[i].high < *high)
            *high = intervals[i].high;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
            seen = intervals[j].source == intervals[i].source &&
                   (point == nullptr || holds(intervals[j], *point));
        if (!seen)
            ++distinct;
    }
    return distinct;
}

} // namespace

// A common interval of several begins where one of them begins, so the
// beginnings are the only points worth trying. The lists are a handful of
// servers long: quadratic costs nothing here.
time_agreement find_agreement(const time_interval *intervals, int count) {
    time_agreement best;
    best.sources = sources_holding(intervals, count, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        if (!(intervals[i].low <= intervals[i].high))
            continue; // not a number, or upside down: no claim at all
        double point = intervals[i].low;
        double high = intervals[i].high;
        int agreeing = sources_holding(intervals, count, &point, &high);
        if (agreeing > best.agreeing || (agreeing == best.agreeing && point < best.low)) {
            best.agreeing = agreeing;
            best.low = point;
            best.high = high;
        }
    }
    return best;
}

bool within_agreement(const time_interval &interval, const time_agreement &agreement) {
    return agreement.agreeing > 0 && holds(interval, agreement.low);
}

} // namespace quodlet

#include "engine/authenticated_agreement.h"
#include "engine/independence.h"
#include "engine/kept_floor.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/floor.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace quodlet {

time_agreement authenticated_agreement;
bool authenticated_disagree = false;

namespace {

// The records that spoke in the last judgement, and what each claimed.
struct voice {
    const server_rec *record;
    time_interval interval;
};
// Made on first use, so that a plain run allocates nothing here.
std::vector<voice> *voices = nullptr;
bool majority_needed = false;
bool on_the_clock = false; // the intervals are times, not only offsets

// Its replies authenticated, every one of them (the screening's last test
// dropped the others).
bool authenticated(const server_rec *record) {
    return record->nts != nullptr || auth_enabled;
}

// Seconds of the answer, as the floor is judged: by the whole second.
bool claims_before(const time_interval &interval, int64_t floor) {
    double centre = (interval.low + interval.high) / 2;
    return std::floor(centre) < static_cast<double>(floor);
}

} // namespace

void forget_authenticated_agreement() {
    authenticated_agreement = {};
    authenticated_disagree = false;
    majority_needed = false;
    on_the_clock = false;
    if (voices != nullptr)
        voices->clear();
}

void judge_authenticated_agreement(server_rec *const *screened, int count, const struct timeval *now) {
    forget_authenticated_agreement();
    if (voices == nullptr)
        voices = new std::vector<voice>;
    std::vector<server_rec *> speakers;
    for (int i = 0; i < count; ++i)
        if (authenticated(screened[i]) && can_be_independent(screened[i]))
            speakers.push_back(screened[i]);
    std::vector<int> source(speakers.size());
    number_sources(speakers.data(), static_cast<int>(speakers.size()), source.data());
    on_the_clock = now != nullptr;
    double clock =
        now == nullptr ? 0 : static_cast<double>(now->tv_sec) + static_cast<double>(now->tv_usec) / 1e6;
    std::vector<time_interval> intervals;
    for (size_t i = 0; i < speakers.size(); ++i) {
        time_interval interval = claimed_interval(speakers[i], clock, source[i]);
        if (on_the_clock && claims_before(interval, build_floor_seconds))
            continue;
        intervals.push_back(interval);
        voices->push_back({speakers[i], interval});
    }
    authenticated_agreement = find_agreement(intervals.data(), static_cast<int>(intervals.size()));
    majority_needed = nts_servers_named > 0 && authenticated_agreement.sources >= 2;
    authenticated_disagree =
        majority_needed && 2 * authenticated_agreement.agreeing <= authenticated_agreement.sources;
    // Lowering is safe in any run, a query too: what the file claimed is
    // shown to be wrong.
    if (on_the_clock && authenticated_agreement.agreeing >= 2 &&
        authenticated_agreement.low < static_cast<double>(run_floor()))
        lower_kept_floor(static_cast<int64_t>(std::floor(authenticated_agreement.low)));
}

bool outside_majority(const server_rec *record) {
    if (!majority_needed || voices == nullptr)
        return false;
    for (const voice &spoken : *voices)
        if (spoken.record == record)
            return !within_agreement(spoken.interval, authenticated_agreement);
    return true;
}

void keep_agreed_floor() {
    if (on_the_clock && authenticated_agreement.agreeing >= 2)
        raise_kept_floor(static_cast<int64_t>(std::floor(authenticated_agreement.low)));
}

} // namespace quodlet

// Reducing each server's samples to its best one, then screening and ranking
// the servers and dropping the ones whose offsets disagree with the rest.
#include "engine/selection.h"
#include "engine/authenticated_agreement.h"
#include "engine/ntp_packet.h"
#include "engine/nts_server.h"
#include "engine/run_state.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/floor.h"
#include "support/known_time.h"
#include "support/sysclock.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace quodlet {

int floor_dropped_count = 0;

namespace {

constexpr fixed32 max_spread = 0x400000;      // 64 s: a missing sample, and the cap of one sample's spread
constexpr int max_stratum = 15;               // 16 and above: the server is not synchronised itself
constexpr uint32_t max_delay = 0x80000;       // 8 s as fixed32
constexpr uint32_t max_reference_age = 86399; // seconds without a sync before a server is too stale
constexpr int short_list_length = 5;
constexpr int64_t spread_floor = 1679;        // about 0.0256 s as fixed32: always tolerated between servers
constexpr double max_nts_root_distance = 3.0; // seconds

// Distance between two short offsets. Taken in 64 bits so that two saturated
// offsets of opposite sign are far apart rather than one unit apart.
int64_t offset_distance(fixed32 a, fixed32 b) {
    int64_t difference = static_cast<int64_t>(a) - static_cast<int64_t>(b);
    return difference < 0 ? -difference : difference;
}

// Register numbers 0..n-1 ordered by delay, missing samples last. The order
// of the other registers weighs in the dispersion, so this exchange sort is
// kept exactly as it is, unstable as it is.
void sort_registers_by_delay(const server_rec *record, int n, int order[]) {
    for (int i = 0; i < n; ++i)
        order[i] = i;
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            fixed32 at_i = record->filter_delay[order[i]];
            fixed32 at_j = record->filter_delay[order[j]];
            if (at_j != 0 && (at_i == 0 || at_i > at_j)) {
                int held = order[i];
                order[i] = order[j];
                order[j] = held;
            }
        }
    }
}

int registers_in_use() {
    if (sample_count < 1)
        return 1;
    return sample_count > filter_stages ? filter_stages : sample_count;
}

// Its replies authenticated: an NTS record takes no other reply, and in a
// keyed run trust remembers every reply that failed.
bool authenticated(const server_rec *record) {
    return record->nts != nullptr || auth_enabled;
}

// Once a run names an authenticated server, whoever can forge a plain reply
// must not be able to set the clock beside it, so only authenticated servers
// decide, and a run whose authenticated servers all fail has none to choose.
bool may_decide(const server_rec *record) {
    return record->trust == 0 && (nts_servers_named == 0 || authenticated(record));
}

// The reason a record cannot take part, or nullptr when it can.
const char *screening_failure(const server_rec *record) {
    if (record->delay == 0)
        return "no data";
    if (record->stratum > max_stratum)
        return "strata too high";
    if (static_cast<uint32_t>(record->delay) > max_delay)
        return "server too far away";
    if (record->leap == leap_not_synchronised)
        return "Leap not in sync";
    // On the era wheel: at the 2036 wrap an answer's time (seconds 0 and up)
    // follows the reference time the server took just before it.
    if (fixed64_precedes(record->org, record->ref_time))
        return "server is very broken";
    if (record->org.seconds - record->ref_time.seconds > max_reference_age)
        return "Server has gone too long without sync";
    if (!may_decide(record))
        return "Server is untrusted";
    return nullptr;
}

// What the server says the time is: the clock reading moved by the offset,
// in 64-bit Unix seconds, so that answers after the NTP era change (2036)
// compare as the years they mean. The offset is two's complement, about 68
// years either way.
bool answer_before_floor(const server_rec *record, const struct timeval &now) {
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + static_cast<int32_t>(record->offset.seconds);
    // The floor is a whole second, so the fractions count only by the
    // second they may carry.
    uint64_t fraction =
        uint64_t{record->offset.fraction} + (static_cast<uint64_t>(now.tv_usec) << 32) / 1000000;
    if (fraction >= (uint64_t{1} << 32))
        ++seconds;
    return seconds < run_floor();
}

// Outside the time Roughtime servers agreed on in this run, widened by a
// second for the rounding of their whole-second midpoints.
bool answer_outside_known_time(const server_rec *record, const struct timeval &now) {
    double earliest = 0, latest = 0;
    if (!known_time_now(&earliest, &latest))
        return false;
    double offset = static_cast<int32_t>(record->offset.seconds) + record->offset.fraction / 4294967296.0;
    double answer = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6 + offset;
    return answer < earliest - 1 || answer > latest + 1;
}

// Half the root delay and the root dispersion: how far the server's own
// clock may be from its source by its own word.
double root_distance(const server_rec *record) {
    return static_cast<double>(static_cast<uint32_t>(record->root_delay)) / 2 / 65536 +
           static_cast<double>(static_cast<uint32_t>(record->root_dispersion)) / 65536;
}

// The screening tests, the floor's aside. An NTS server's signed word on its
// own error is taken at face value by the agreement that follows, so one
// that claims seconds of it could agree with anything: it goes.
bool passes_tests(const server_rec *record, const struct timeval *now, bool speak) {
    const char *failure = screening_failure(record);
    if (failure != nullptr) {
        if (speak && debug_level > 0)
            printf("%s: Server dropped: %s\n", address_to_text(&record->address), failure);
        return false;
    }
    if (record->nts != nullptr && root_distance(record) > max_nts_root_distance) {
        if (speak && debug_level > 0)
            printf("%s: Server dropped: root distance %.3f s too large\n", address_to_text(&record->address),
                   root_distance(record));
        return false;
    }
    if (now != nullptr && answer_outside_known_time(record, *now)) {
        if (speak && debug_level > 0)
            printf("%s: Server dropped: outside the time Roughtime servers agreed on\n",
                   address_to_text(&record->address));
        return false;
    }
    return true;
}

// The floor's test, once the agreement has judged whether the floor stands.
bool passes_floor(const server_rec *record, const struct timeval *now) {
    if (nts_certificate_refused_at_floor(record))
        return false;
    if (now == nullptr || !answer_before_floor(record, *now))
        return true;
    ++floor_dropped_count;
    if (debug_level > 0)
        printf("%s: Server dropped: before this program's floor %s\n", address_to_text(&record->address),
               day_text(run_floor()));
    return false;
}

// The servers still in the running, best first. badness is twice the
// dispersion while the list is built, and the weighted offset spread during
// outlier removal; 64 bits keep the spread of far-off servers from wrapping.
struct short_list {
    server_rec *entry[short_list_length];
    int64_t badness[short_list_length];
    int length = 0;

    void insert(server_rec *record);
    void cut_after_second_stratum();
    void sort_by_delay();
    void weigh_spreads();
    int worst_entry() const;
    int64_t spread_limit() const;
    void remove(int position);
};

// After every lower stratum and after the entries of its own stratum that are
// no worse; the fifth entry falls off when the list is full.
void short_list::insert(server_rec *record) {
    int64_t doubled = 2 * static_cast<int64_t>(record->dispersion);
    int i = 0;
    while (i < length && entry[i]->stratum < record->stratum)
        ++i;
    while (i < length && entry[i]->stratum == record->stratum && doubled >= badness[i])
        ++i;
    if (i >= short_list_length)
        return;
    int last = length < short_list_length ? length : short_list_length - 1;
    for (int k = last; k > i; --k) {
        entry[k] = entry[k - 1];
        badness[k] = badness[k - 1];
    }
    entry[i] = record;
    badness[i] = doubled;
    if (length < short_list_length)
        ++length;
}

// Servers two strata further from the source than the best ones are not
// worth averaging in.
void short_list::cut_after_second_stratum() {
    int rises = 0;
    for (int i = 1; i < length; ++i) {
        if (entry[i]->stratum > entry[i - 1]->stratum && ++rises == 2) {
            length = i;
            return;
        }
    }
}

// Within a stratum, the nearest server first. Equal delays are exchanged too,
// which decides ties; badness is recomputed afterwards, so it is not moved.
void short_list::sort_by_delay() {
    for (int i = 0; i < length - 1; ++i) {
        for (int j = i + 1; j < length; ++j) {
            if (entry[j]->stratum > entry[i]->stratum)
                break;
            if (static_cast<uint32_t>(entry[i]->delay) >= static_cast<uint32_t>(entry[j]->delay)) {
                server_rec *held = entry[i];
                entry[i] = entry[j];
                entry[j] = held;
            }
        }
    }
}

// Each entry's distance from the others, the others weighted by their place:
// every place further down keeps about three quarters.
void short_list::weigh_spreads() {
    for (int i = 0; i < length; ++i) {
        int64_t sum = 0;
        for (int j = 0; j < length; ++j) {
            if (j == i)
                continue;
            int64_t spread = offset_distance(entry[j]->offset32, entry[i]->offset32);
            for (int k = 0; k < j; ++k)
                spread = (spread >> 2) + (spread >> 1);
            sum += spread;
        }
        badness[i] = sum;
    }
}

// Of equal values the last one, so that the first entry is kept longest.
int short_list::worst_entry() const {
    int worst = 0;
    for (int i = 1; i < length; ++i)
        if (badness[i] >= badness[worst])
            worst = i;
    return worst;
}

// Spread that the least precise of the servers can account for.
int64_t short_list::spread_limit() const {
    int lowest = entry[0]->precision;
    for (int i = 1; i < length; ++i)
        if (entry[i]->precision < lowest)
            lowest = entry[i]->precision;
    return precision_to_fixed32(lowest) + spread_floor;
}

void short_list::remove(int position) {
    for (int k = position; k < length - 1; ++k)
        entry[k] = entry[k + 1];
    --length;
}

} // namespace

void filter_samples(server_rec *record) {
    int n = registers_in_use();
    int order[filter_stages];
    sort_registers_by_delay(record, n, order);
    int best = order[0];
    if (record->filter_delay[best] == 0) {
        record->delay = 0;
        record->offset = {};
        record->offset32 = 0;
        record->dispersion = max_spread;
        return;
    }
    record->delay = record->filter_delay[best];
    record->offset = record->filter_offset[best];
    record->offset32 = fixed64_to_fixed32(record->offset);
    uint32_t dispersion = 0;
    for (int k = 1; k < n; ++k) {
        int r = order[k];
        int64_t spread = max_spread;
        if (record->filter_delay[r] != 0) {
            int64_t distance = offset_distance(record->filter_offset32[r], record->filter_offset32[best]);
            spread = distance < max_spread ? distance : max_spread;
        }
        dispersion += static_cast<uint32_t>(spread) >> k;
    }
    record->dispersion = static_cast<fixed32>(dispersion);
}

namespace {

// The authenticated servers judge each other before the floor does. Only a
// run that has any gathers them.
void judge_agreement(const struct timeval *now) {
    if (nts_server_count == 0 && !auth_enabled)
        return;
    std::vector<server_rec *> screened;
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        if (passes_tests(record, now, false))
            screened.push_back(record);
    judge_authenticated_agreement(screened.data(), static_cast<int>(screened.size()), now);
}

} // namespace

server_rec *select_server() {
    forget_authenticated_agreement();
    // One reading for every server, the one the offsets will be applied to.
    // Without it nothing can be judged against the floor, and no step can
    // be made from it either.
    struct timeval clock {};
    const struct timeval *now = sysclock.get_time(&clock) == 0 ? &clock : nullptr;
    floor_dropped_count = 0;
    bool any_screened = false;
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        any_screened = passes_tests(record, now, true) || any_screened;
    if (!any_screened)
        return nullptr;
    judge_agreement(now);
    if (authenticated_disagree)
        return nullptr;
    short_list list;
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        if (passes_tests(record, now, false) && !outside_majority(record) && passes_floor(record, now))
            list.insert(record);
    list.cut_after_second_stratum();
    if (list.length == 0)
        return nullptr;
    if (list.length == 1)
        return list.entry[0];
    list.sort_by_delay();
    while (list.length > 1) {
        list.weigh_spreads();
        int worst = list.worst_entry();
        if (list.badness[worst] < list.spread_limit())
            break;
        list.remove(worst);
    }
    return list.entry[0];
}

} // namespace quodlet

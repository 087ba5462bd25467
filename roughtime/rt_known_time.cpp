#include "roughtime/rt_known_time.h"
#include "roughtime/rt_report.h"
#include "support/engine_flags.h"
#include "support/log.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace quodlet {
namespace {

constexpr int level_warning = 4;

const char *utc_text(double seconds) {
    static char text[4][32];
    static int next = 0;
    char *out = text[next++ % 4];
    time_t whole = static_cast<time_t>(std::floor(seconds));
    struct tm broken {};
    if (gmtime_r(&whole, &broken) == nullptr || strftime(out, 32, "%Y-%m-%d %H:%M:%S", &broken) == 0)
        snprintf(out, 32, "%.0f", seconds);
    return out;
}

void show(const std::vector<rt_exchange> &exchanges, const rt_outcome &outcome) {
    if (debug_level <= 0)
        return;
    for (const auto &exchange : exchanges) {
        if (!exchange.answered)
            continue;
        rt_interval interval = rt_interval_of(exchange, outcome.measured_at);
        printf("Roughtime server %s: midpoint %s UTC radius %u s round trip %.3f s, interval %s to %s UTC\n",
               exchange.server.name.c_str(), utc_text(static_cast<double>(exchange.reading.midpoint)),
               exchange.reading.radius, exchange.received - exchange.sent, utc_text(interval.earliest),
               utc_text(interval.latest));
    }
    if (outcome.agreed)
        printf("Roughtime: %d servers agree, the time is %s to %s UTC\n", outcome.agreeing,
               utc_text(outcome.known.earliest), utc_text(outcome.known.latest));
}

} // namespace

bool rt_known_time(double timeout, rt_outcome *outcome) {
    *outcome = {};
    std::vector<rt_server> servers;
    if (!rt_read_server_list(&servers))
        return false;
    if (servers.size() < rt_min_servers) {
        log_msg(level_warning, "Roughtime needs at least %zu servers of distinct keys, the list has %zu",
                rt_min_servers, servers.size());
        return false;
    }
    std::vector<rt_exchange> exchanges = rt_ask_chain(servers, timeout);
    *outcome = rt_agree(exchanges);
    show(exchanges, *outcome);
    if (outcome->contradiction) {
        log_msg(level_warning, "Roughtime servers contradict each other");
        rt_keep_report(rt_report_json(exchanges));
    }
    if (!outcome->agreed)
        log_msg(level_warning, "no two Roughtime servers agree: the time is judged by the wrong-clock rules");
    return outcome->agreed;
}

} // namespace quodlet

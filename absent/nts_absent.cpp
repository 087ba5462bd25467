// The static build's stand-in for NTS: that build holds no TLS library (a
// static program can't open GnuTLS, and no static p11-kit exists to link it
// in), so neither the key exchange nor the NTS packets are in it. An nts://
// argument is still checked as every build checks it, and counts as a
// server that authenticates, so that plain servers beside it decide nothing;
// its key exchange fails with one line and the rest of the run goes on.
#include "engine/nts_server.h"
#include "engine/run_state.h"
#include "nts/nts_packet.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/name_lookup.h"
#include "support/printable_text.h"

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace quodlet {

// No key exchange can be made, so none can be put in its place either.
int (*nts_key_exchange_call)(const std::string &host, uint16_t port, int family, int timeout_ms,
                             nts_ke_result *result, std::string *error, nts_ke_heard *heard) = nullptr;

namespace {

constexpr const char *no_tls = "NTS is not part of this build (a static build holds no TLS library)";
constexpr int ms_per_tick = 200;
constexpr int key_exchange_timeouts = 5;

} // namespace

int nts_key_exchange_timeout_ms(int reply_timeout_ticks) {
    long long limit = static_cast<long long>(reply_timeout_ticks) * ms_per_tick * key_exchange_timeouts;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

// Every plain server's name at once, under the run's one limit, as the
// NTS build looks them up; an nts:// server is refused without a lookup.
void exchange_nts_keys(int argc, char **argv, int first) {
    name_lookup_all(server_names_to_look_up(argc, argv, first), lookup_family, name_lookup_limit_ms(reply_timeout));
    if (debug_level <= 0)
        return;
    std::string host;
    uint16_t port = 0;
    for (int i = first; i < argc; ++i)
        if (parse_nts_server(argv[i], &host, &port) > 0)
            printf("NTS key exchange with %s port %u\n", host.c_str(), static_cast<unsigned>(port));
}

std::vector<std::string> server_names_to_look_up(int argc, char **argv, int first) {
    std::vector<std::string> names;
    std::string host;
    uint16_t port = 0;
    for (int i = first; i < argc; ++i)
        if (parse_nts_server(argv[i], &host, &port) == 0)
            names.emplace_back(argv[i]);
    return names;
}

void keep_nts_cookies() {}

int resolve_nts_server(const char *argument) {
    std::string host, fault;
    uint16_t port = 0;
    int parsed = parse_nts_server(argument, &host, &port, &fault);
    if (parsed == 0)
        return 0;
    if (parsed < 0) {
        log_msg(3, "bad NTS server %s: %s", argument, fault.c_str());
        return 1;
    }
    ++nts_servers_named;
    log_msg(3, "NTS key exchange with %s port %u failed: %s", printable_text(host).c_str(),
            static_cast<unsigned>(port), no_tls);
    return 1;
}

// No record of this build holds NTS state, so the engine never asks for
// what follows; each answers as for a server that can do nothing.
int nts_renew_keys(server_rec *) {
    return 0;
}

bool nts_renewal_running(const server_rec *) {
    return false;
}

bool nts_certificate_refused_at_floor(const server_rec *) {
    return false;
}

int nts_placeholders_wanted(const nts_state &, int) {
    return 0;
}

int nts_seal_request(nts_state *, uint8_t *, int) {
    return 0;
}

nts_reply_check nts_check_reply(nts_state *, const uint8_t *, int) {
    return nts_reply_check::not_ours;
}

const char *nts_check_text(nts_reply_check) {
    return no_tls;
}

} // namespace quodlet

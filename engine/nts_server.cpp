// An nts:// server argument into a server record. The key exchange runs
// before the endpoint opens, so its time limit is its own; what it yields is
// shown under -d without a byte of key or cookie.
#include "engine/nts_server.h"
#include "engine/endpoint.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "nts/nts_packet.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/memory.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>

namespace quodlet {

int (*nts_key_exchange_call)(const std::string &host, uint16_t port, int family, int timeout_ms,
                             nts_ke_result *result, std::string *error) = nts_key_exchange;

namespace {

constexpr int ms_per_tick = 200;
constexpr int key_exchange_timeouts = 5; // the whole exchange may take five reply timeouts: 5 s by default

const char *aead_name(uint16_t aead) {
    return aead == nts_aead_aes_siv_cmac_256 ? "AEAD_AES_SIV_CMAC_256" : "unknown";
}

void show_outcome(const nts_ke_result &result, const struct sockaddr_storage &address) {
    if (debug_level <= 0)
        return;
    printf("NTS server %s port %u, address %s\n", result.ntp_host.c_str(),
           static_cast<unsigned>(result.ntp_port), address_to_text(&address));
    printf("NTS cookies %d\n", static_cast<int>(result.cookies.size()));
    printf("NTS AEAD %u (%s)\n", static_cast<unsigned>(result.aead), aead_name(result.aead));
}

// The first usable address of the NTP server the exchange named.
bool find_ntp_address(const nts_ke_result &result, struct sockaddr_storage *address, std::string *cause) {
    struct addrinfo hints {};
    hints.ai_family = lookup_family;
    hints.ai_socktype = SOCK_DGRAM;
    std::string service = std::to_string(result.ntp_port);
    struct addrinfo *found = nullptr;
    int error = getaddrinfo(result.ntp_host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        *cause = "NTP server " + result.ntp_host + " not found: " + gai_strerror(error);
        return false;
    }
    bool usable = false;
    for (const struct addrinfo *entry = found; entry != nullptr && !usable; entry = entry->ai_next) {
        memset(address, 0, sizeof *address);
        memcpy(address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof *address));
        usable = address_usable(address) != 0;
    }
    freeaddrinfo(found);
    if (!usable)
        *cause = "NTP server " + result.ntp_host + " cannot be reached";
    return usable;
}

// The key exchange's own refusals name the server already; ours after it
// read the same way.
void refuse(const std::string &host, uint16_t port, const std::string &cause) {
    log_msg(3, "NTS key exchange with %s port %u failed: %s", host.c_str(), static_cast<unsigned>(port),
            cause.c_str());
}

// The key exchange and what it yields, as far as this run can use it. The
// state is written only when everything succeeded, so that keys and cookies
// already held stay as they are after a failed exchange.
bool exchange_keys(const std::string &host, uint16_t port, nts_state *state,
                   struct sockaddr_storage *address) {
    if (debug_level > 0)
        printf("NTS key exchange with %s port %u\n", host.c_str(), static_cast<unsigned>(port));
    nts_ke_result result;
    std::string cause;
    if (!nts_key_exchange_call(host, port, lookup_family, nts_key_exchange_timeout_ms(reply_timeout), &result,
                               &cause)) {
        log_msg(3, "%s", cause.c_str());
        return false;
    }
    for (const std::string &warning : result.warnings)
        log_msg(4, "NTS key exchange with %s port %u: warning %s", host.c_str(), static_cast<unsigned>(port),
                warning.c_str());
    nts_state fresh;
    if (!nts_install(&fresh, result)) {
        refuse(host, port, result.cookies.empty() ? "no cookie" : "no usable AEAD or cookies");
        return false;
    }
    if (!find_ntp_address(result, address, &cause)) {
        refuse(host, port, cause);
        return false;
    }
    show_outcome(result, *address);
    *state = fresh;
    return true;
}

} // namespace

int nts_key_exchange_timeout_ms(int reply_timeout_ticks) {
    long long limit = static_cast<long long>(reply_timeout_ticks) * ms_per_tick * key_exchange_timeouts;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

int resolve_nts_server(const char *argument) {
    std::string host;
    uint16_t port = 0;
    if (!parse_nts_server(argument, &host, &port))
        return 0;
    ++nts_servers_named; // a failed exchange still makes this a run that authenticated servers decide
    auto *state = static_cast<nts_state *>(alloc_or_exit(sizeof(nts_state)));
    struct sockaddr_storage address;
    if (!exchange_keys(host, port, state, &address)) {
        free(state);
        return 1;
    }
    server_rec *record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    record->nts = state;
    record->origin = new nts_origin{host, port};
    ++nts_server_count;
    return 1;
}

int nts_renew_keys(server_rec *record) {
    nts_origin *origin = record->origin;
    if (origin == nullptr || !origin->lost_after_nak || origin->renewed)
        return 0;
    origin->renewed = true;
    origin->lost_after_nak = false;
    log_msg(5, "%s: requests lost after an NTS NAK, a fresh key exchange with %s port %u",
            address_to_text(&record->address), origin->host.c_str(), static_cast<unsigned>(origin->port));
    struct sockaddr_storage address;
    if (!exchange_keys(origin->host, origin->port, record->nts, &address))
        return 0;
    // Replies are matched by address: a new one answers from where the
    // exchange now points.
    memcpy(&record->address, &address, sizeof address);
    return 1;
}

} // namespace quodlet

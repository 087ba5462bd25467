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
    if (debug_level > 0)
        printf("NTS key exchange with %s port %u\n", host.c_str(), static_cast<unsigned>(port));
    nts_ke_result result;
    std::string cause;
    if (!nts_key_exchange_call(host, port, lookup_family, nts_key_exchange_timeout_ms(reply_timeout), &result,
                               &cause)) {
        log_msg(3, "%s", cause.c_str());
        return 1;
    }
    for (const std::string &warning : result.warnings)
        log_msg(4, "NTS key exchange with %s port %u: warning %s", host.c_str(), static_cast<unsigned>(port),
                warning.c_str());
    auto *state = static_cast<nts_state *>(alloc_or_exit(sizeof(nts_state)));
    if (!nts_install(state, result)) {
        free(state);
        refuse(host, port, result.cookies.empty() ? "no cookie" : "no usable AEAD or cookies");
        return 1;
    }
    struct sockaddr_storage address;
    if (!find_ntp_address(result, &address, &cause)) {
        free(state);
        refuse(host, port, cause);
        return 1;
    }
    show_outcome(result, address);
    server_rec *record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    record->nts = state;
    ++nts_server_count;
    return 1;
}

} // namespace quodlet

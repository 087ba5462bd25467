// An nts:// server argument into a server record. The key exchange runs
// before the endpoint opens, so its time limit is its own; what it yields is
// shown under -d without a byte of key or cookie.
#include "engine/nts_server.h"
#include "engine/endpoint.h"
#include "engine/roughtime_use.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "nts/nts_packet.h"
#include "nts/nts_store.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/floor.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/printable_text.h"
#include "support/sysclock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <vector>

namespace quodlet {

int (*nts_key_exchange_call)(const std::string &host, uint16_t port, int family, int timeout_ms,
                             nts_ke_result *result, std::string *error) = nts_key_exchange;

namespace {

constexpr int ms_per_tick = 200;
constexpr int key_exchange_timeouts = 5; // the whole exchange may take five reply timeouts: 5 s by default

// One nts:// argument of the run and what its key exchange gave.
struct pending_exchange {
    const char *argument;
    std::string host;
    uint16_t port = 0;
    int ok = 0;
    nts_ke_result result;
    std::string cause;
    bool kept = false;       // the keys and cookies came from the state folder
    time_t exchanged_at = 0; // when the exchange that gave the keys took place
    server_rec *record = nullptr;
    bool renewal_failed = false;   // its cookies were refused, and the fresh exchange failed
    bool refused_on_dates = false; // its certificate was refused on its dates alone
};

// This run's, in the order of the arguments; made on first use (one thread
// then), so that start-up runs no constructor, and no guard, for it.
std::vector<pending_exchange> *pending_exchanges = nullptr;

std::vector<pending_exchange> &pending_list() {
    if (pending_exchanges == nullptr)
        pending_exchanges = new std::vector<pending_exchange>;
    return *pending_exchanges;
}

// The run's time for the age of kept keys: the clock, but never before the
// floor under which the clock is known to be wrong.
time_t run_time() {
    time_t now = sysclock_now();
    time_t floor = static_cast<time_t>(run_floor());
    return now == static_cast<time_t>(-1) || now < floor ? floor : now;
}

void run_exchange(pending_exchange *entry, int timeout_ms) {
    entry->exchanged_at = run_time();
    entry->ok = nts_key_exchange_call(entry->host, entry->port, lookup_family, timeout_ms, &entry->result,
                                      &entry->cause);
    entry->refused_on_dates = entry->ok == 0 && nts_ke_refused_on_dates();
}

// Each exchange on a thread of its own, so that a silent server costs its
// time limit once and not once for every server after it. The threads end
// before anything else of the run goes on, and they share nothing but what
// is only read (the run's settings, the clock seam). Where no thread can be
// made, the exchange runs here.
// The threads are POSIX threads: std::thread would bring the C++ library's
// error categories and their start-up into every run, plain ones too.
struct exchange_thread {
    pending_exchange *entry;
    int timeout_ms;
    pthread_t thread;
};

void *exchange_on_thread(void *argument) {
    auto *work = static_cast<exchange_thread *>(argument);
    run_exchange(work->entry, work->timeout_ms);
    return nullptr;
}

void run_side_by_side(const std::vector<pending_exchange *> &exchanges, int timeout_ms) {
    if (exchanges.size() == 1) {
        run_exchange(exchanges.front(), timeout_ms);
        return;
    }
    std::vector<exchange_thread> work(exchanges.size());
    std::vector<bool> started(exchanges.size(), false);
    for (size_t i = 0; i < exchanges.size(); ++i) {
        work[i] = {exchanges[i], timeout_ms, {}};
        started[i] = pthread_create(&work[i].thread, nullptr, exchange_on_thread, &work[i]) == 0;
    }
    for (size_t i = 0; i < exchanges.size(); ++i)
        if (!started[i])
            run_exchange(work[i].entry, timeout_ms);
    for (size_t i = 0; i < exchanges.size(); ++i)
        if (started[i])
            pthread_join(work[i].thread, nullptr);
}

pending_exchange *pending_for(const char *argument) {
    if (pending_exchanges == nullptr)
        return nullptr;
    for (pending_exchange &entry : *pending_exchanges)
        if (entry.argument == argument)
            return &entry;
    return nullptr;
}

const char *aead_name(uint16_t aead) {
    return aead == nts_aead_aes_siv_cmac_256 ? "AEAD_AES_SIV_CMAC_256" : "unknown";
}

void show_outcome(const nts_ke_result &result, const struct sockaddr_storage &address) {
    if (debug_level <= 0)
        return;
    printf("NTS server %s port %u, address %s\n", printable_text(result.ntp_host).c_str(),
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
// read the same way. A cause may quote what the server sent.
void refuse(const std::string &host, uint16_t port, const std::string &cause) {
    log_msg(3, "NTS key exchange with %s port %u failed: %s", printable_text(host).c_str(),
            static_cast<unsigned>(port), printable_text(cause).c_str());
}

// What a key exchange yielded, as far as this run can use it. The state is
// written only when everything succeeded, so that keys and cookies already
// held stay as they are after a failed exchange.
bool install_result(const std::string &host, uint16_t port, const nts_ke_result &result, nts_state *state,
                    struct sockaddr_storage *address) {
    for (const std::string &warning : result.warnings)
        log_msg(4, "NTS key exchange with %s port %u: warning %s", printable_text(host).c_str(),
                static_cast<unsigned>(port), printable_text(warning).c_str());
    nts_state fresh;
    if (!nts_install(&fresh, result)) {
        refuse(host, port, result.cookies.empty() ? "no cookie" : "no usable AEAD or cookies");
        return false;
    }
    std::string cause;
    if (!find_ntp_address(result, address, &cause)) {
        refuse(host, port, cause);
        return false;
    }
    show_outcome(result, *address);
    *state = fresh;
    return true;
}

// A certificate refused on its dates alone says the clock may be wrong even
// after the floor: once Roughtime servers agree on the time, those exchanges
// are made once more, their certificates judged across that time.
void again_with_roughtime(const std::vector<pending_exchange *> &exchanges) {
    std::vector<pending_exchange *> again;
    for (pending_exchange *entry : exchanges)
        if (entry->refused_on_dates)
            again.push_back(entry);
    if (again.empty() || !ask_roughtime_after_date_refusal())
        return;
    for (pending_exchange *entry : again)
        log_msg(5, "NTS key exchange with %s port %u once more, at the time Roughtime servers agreed on",
                printable_text(entry->host).c_str(), static_cast<unsigned>(entry->port));
    run_side_by_side(again, nts_key_exchange_timeout_ms(reply_timeout));
}

// The exchanges themselves: not inlined into exchange_nts_keys, so that a
// plain run's code stays small.
[[gnu::noinline]] void start_exchanges(int argc, char **argv, int first) {
    std::vector<pending_exchange> &pending = pending_list();
    for (int i = first; i < argc; ++i) {
        pending_exchange entry;
        entry.argument = argv[i];
        if (parse_nts_server(argv[i], &entry.host, &entry.port) > 0)
            pending.push_back(std::move(entry));
    }
    std::vector<pending_exchange *> exchanges;
    time_t now = run_time();
    for (pending_exchange &entry : pending) {
        entry.kept = nts_store_load(entry.host, entry.port, now, &entry.result, &entry.exchanged_at) != 0;
        entry.ok = entry.kept ? 1 : 0;
        if (debug_level > 0)
            printf(entry.kept ? "NTS keys and cookies of %s port %u kept from an earlier run\n"
                              : "NTS key exchange with %s port %u\n",
                   entry.host.c_str(), static_cast<unsigned>(entry.port));
        if (!entry.kept)
            exchanges.push_back(&entry);
    }
    if (exchanges.empty())
        return;
    run_side_by_side(exchanges, nts_key_exchange_timeout_ms(reply_timeout));
    again_with_roughtime(exchanges);
}

// A kept entry is replaced only by what a successful exchange (or the run's
// fresh one after a NAK) left; one whose cookies were refused and not renewed
// stays as it was.
[[gnu::noinline]] void keep_all() {
    std::vector<pending_exchange> &pending = *pending_exchanges;
    for (const pending_exchange &entry : pending) {
        if (entry.record == nullptr || entry.renewal_failed)
            continue;
        nts_store_save(entry.host, entry.port, entry.result.ntp_host, entry.result.ntp_port,
                       entry.exchanged_at, *entry.record->nts);
    }
    pending.clear();
}

pending_exchange *pending_of(const server_rec *record) {
    if (pending_exchanges == nullptr)
        return nullptr;
    for (pending_exchange &entry : *pending_exchanges)
        if (entry.record == record)
            return &entry;
    return nullptr;
}

// The record of an nts:// argument, from the outcome of its exchange (or,
// for an argument exchange_nts_keys has not seen, an exchange made here).
[[gnu::noinline]] int resolve_exchanged(const char *argument, pending_exchange *entry) {
    ++nts_servers_named; // a failed exchange still makes this a run that authenticated servers decide
    pending_exchange alone;
    if (entry == nullptr) {
        alone.argument = argument;
        parse_nts_server(argument, &alone.host, &alone.port);
        if (debug_level > 0)
            printf("NTS key exchange with %s port %u\n", alone.host.c_str(),
                   static_cast<unsigned>(alone.port));
        run_exchange(&alone, nts_key_exchange_timeout_ms(reply_timeout));
        entry = &alone;
    }
    if (!entry->ok) {
        log_msg(3, "%s", printable_text(entry->cause).c_str()); // it may quote what the server sent
        return 1;
    }
    if (!entry->kept)
        ++answered_count; // the network works, even if what came is of no use
    auto *state = static_cast<nts_state *>(alloc_or_exit(sizeof(nts_state)));
    struct sockaddr_storage address;
    if (!install_result(entry->host, entry->port, entry->result, state, &address)) {
        free(state);
        return 1;
    }
    server_rec *record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    record->nts = state;
    record->origin = new nts_origin{entry->host, entry->port};
    if (entry != &alone)
        entry->record = record;
    ++nts_server_count;
    return 1;
}

} // namespace

int nts_key_exchange_timeout_ms(int reply_timeout_ticks) {
    long long limit = static_cast<long long>(reply_timeout_ticks) * ms_per_tick * key_exchange_timeouts;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

void exchange_nts_keys(int argc, char **argv, int first) {
    if (pending_exchanges != nullptr)
        pending_exchanges->clear();
    bool any = false;
    std::string host;
    uint16_t port = 0;
    for (int i = first; i < argc && !any; ++i)
        any = parse_nts_server(argv[i], &host, &port) > 0;
    if (any) // a plain run allocates nothing here
        start_exchanges(argc, argv, first);
}

void keep_nts_cookies() {
    if (pending_exchanges != nullptr)
        keep_all();
}

int resolve_nts_server(const char *argument) {
    // Every argument of every run comes here: a plain one leaves at once.
    pending_exchange *entry = pending_for(argument);
    if (entry == nullptr) {
        std::string host, fault;
        uint16_t port = 0;
        int parsed = parse_nts_server(argument, &host, &port, &fault);
        if (parsed == 0)
            return 0;
        if (parsed < 0) { // the option check refuses these first; a caller that skipped it still learns why
            log_msg(3, "bad NTS server %s: %s", argument, fault.c_str());
            return 1;
        }
    }
    return resolve_exchanged(argument, entry);
}

int nts_renew_keys(server_rec *record) {
    nts_origin *origin = record->origin;
    if (origin == nullptr || !origin->lost_after_nak || origin->renewed)
        return 0;
    origin->renewed = true;
    origin->lost_after_nak = false;
    log_msg(5, "%s: requests lost after an NTS NAK, a fresh key exchange with %s port %u",
            address_to_text(&record->address), origin->host.c_str(), static_cast<unsigned>(origin->port));
    if (debug_level > 0)
        printf("NTS key exchange with %s port %u\n", origin->host.c_str(),
               static_cast<unsigned>(origin->port));
    pending_exchange fresh;
    fresh.host = origin->host;
    fresh.port = origin->port;
    run_exchange(&fresh, nts_key_exchange_timeout_ms(reply_timeout));
    pending_exchange *kept = pending_of(record);
    struct sockaddr_storage address;
    if (!fresh.ok) {
        log_msg(3, "%s", printable_text(fresh.cause).c_str());
    } else if (install_result(origin->host, origin->port, fresh.result, record->nts, &address)) {
        // Replies are matched by address: a new one answers from where the
        // exchange now points.
        memcpy(&record->address, &address, sizeof address);
        if (kept != nullptr) { // what the state folder keeps from now on
            kept->result = std::move(fresh.result);
            kept->exchanged_at = fresh.exchanged_at;
        }
        return 1;
    }
    if (kept != nullptr)
        kept->renewal_failed = true;
    return 0;
}

} // namespace quodlet

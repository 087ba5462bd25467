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
#include "support/name_lookup.h"
#include "support/printable_text.h"
#include "support/signals.h"
#include "support/sysclock.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <vector>

namespace quodlet {

// One key exchange with host:port and what it gave: a run's first ones and
// the fresh ones after NAKs alike.
struct nts_exchange {
    std::string host;
    uint16_t port = 0;
    int ok = 0;
    nts_ke_result result;
    std::string cause;
    nts_ke_heard heard = nts_ke_heard::answer;
    time_t exchanged_at = 0; // when the exchange that gave the keys took place
};

// A fresh key exchange after NAKs, on its thread; done is set last, once
// the thread no longer touches the exchange.
struct nts_renewal : nts_exchange {
    int timeout_ms = 0;
    pthread_t thread{};
    bool threaded = false;
    std::atomic<bool> done{false};
};

int (*nts_key_exchange_call)(const std::string &host, uint16_t port, int family, int timeout_ms,
                             nts_ke_result *result, std::string *error,
                             nts_ke_heard *heard) = nts_key_exchange;

namespace {

constexpr int ms_per_tick = 200;
constexpr int key_exchange_timeouts = 5; // the whole exchange may take five reply timeouts: 5 s by default

// One nts:// argument of the run and what its key exchange gave.
struct pending_exchange : nts_exchange {
    const char *argument = nullptr;
    bool kept = false; // the keys and cookies came from the state folder
    server_rec *record = nullptr;
    bool renewal_failed = false;   // its cookies were refused, and the fresh exchange failed
    int lookup_error = 0;          // its key-exchange host's lookup timed out: no exchange was made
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

// Whether the clock itself reads after the floor, and can judge a date.
bool clock_known() {
    time_t now = sysclock_now();
    return now != static_cast<time_t>(-1) && now >= static_cast<time_t>(run_floor());
}

void exchange_keys(nts_exchange *exchange, int timeout_ms) {
    exchange->exchanged_at = run_time();
    exchange->ok = nts_key_exchange_call(exchange->host, exchange->port, lookup_family, timeout_ms,
                                         &exchange->result, &exchange->cause, &exchange->heard);
}

void run_exchange(pending_exchange *entry, int timeout_ms) {
    exchange_keys(entry, timeout_ms);
    entry->refused_on_dates = entry->ok == 0 && nts_ke_refused_on_dates();
}

// Each exchange on a thread of its own, so that a silent server costs its
// time limit once and not once for every server after it. The threads end
// before anything else of the run goes on, and they share nothing but what
// is only read (the run's settings, the clock seam). Where no thread can be
// made, the exchange runs here.
// They take no signal: the tick's must end the exchange loop's wait in poll.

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
        started[i] = start_quiet_thread(&work[i].thread, exchange_on_thread, &work[i]);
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

// The first usable address of the NTP server the exchange named, from the
// run's lookups. A lookup that timed out has its two lines, as any server
// name has, and leaves cause empty.
bool find_ntp_address(const nts_ke_result &result, struct sockaddr_storage *address, std::string *cause) {
    const struct addrinfo *found = nullptr;
    int error = name_lookup_result(result.ntp_host.c_str(), lookup_family, &found,
                                   name_lookup_limit_ms(reply_timeout));
    if (error == name_lookup_timed_out) {
        report_unresolved(printable_text(result.ntp_host).c_str(), error);
        cause->clear();
        return false;
    }
    if (error != 0) {
        *cause = "NTP server " + result.ntp_host + " not found: " + name_lookup_error_text(error);
        return false;
    }
    bool usable = false;
    for (const struct addrinfo *entry = found; entry != nullptr && !usable; entry = entry->ai_next) {
        memset(address, 0, sizeof *address);
        memcpy(address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof *address));
        if (address->ss_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(address)->sin_port = htons(result.ntp_port);
        else if (address->ss_family == AF_INET6)
            reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = htons(result.ntp_port);
        usable = address_usable(address) != 0;
    }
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
        if (!cause.empty())
            refuse(host, port, cause);
        return false;
    }
    show_outcome(result, *address);
    *state = fresh;
    return true;
}

// The NTP servers that successful exchanges named, looked up all at once
// before any record is made.
void look_up_named_servers(const std::vector<pending_exchange> &pending) {
    std::vector<std::string> names;
    for (const pending_exchange &entry : pending)
        if (entry.ok && !entry.kept)
            names.push_back(entry.result.ntp_host);
    if (!names.empty())
        name_lookup_all(names, lookup_family, name_lookup_limit_ms(reply_timeout));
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
// plain run's code stays small. Every name comes first, all at once: the
// plain servers, the key-exchange hosts, and the NTP servers that kept
// entries name; an exchange whose host did not resolve in time is not made.
[[gnu::noinline]] void start_exchanges(int argc, char **argv, int first) {
    std::vector<pending_exchange> &pending = pending_list();
    std::vector<std::string> names;
    for (int i = first; i < argc; ++i) {
        pending_exchange entry;
        entry.argument = argv[i];
        if (parse_nts_server(argv[i], &entry.host, &entry.port) > 0)
            pending.push_back(std::move(entry));
        else
            names.emplace_back(argv[i]);
    }
    time_t now = run_time();
    bool known = clock_known();
    for (pending_exchange &entry : pending) {
        // A series spends at most one kept cookie per request; the rest stay
        // for a run beside this one.
        entry.kept = nts_store_take(entry.host, entry.port, now, known, sample_count, &entry.result,
                                    &entry.exchanged_at) != 0;
        entry.ok = entry.kept ? 1 : 0;
        names.push_back(entry.kept ? entry.result.ntp_host : entry.host);
    }
    name_lookup_all(names, lookup_family, name_lookup_limit_ms(reply_timeout));
    std::vector<pending_exchange *> exchanges;
    for (pending_exchange &entry : pending) {
        if (debug_level > 0)
            printf(entry.kept ? "NTS keys and cookies of %s port %u kept from an earlier run\n"
                              : "NTS key exchange with %s port %u\n",
                   entry.host.c_str(), static_cast<unsigned>(entry.port));
        const struct addrinfo *found = nullptr;
        if (!entry.kept &&
            name_lookup_result(entry.host.c_str(), lookup_family, &found, 0) == name_lookup_timed_out)
            entry.lookup_error = name_lookup_timed_out;
        else if (!entry.kept)
            exchanges.push_back(&entry);
    }
    if (!exchanges.empty()) {
        run_side_by_side(exchanges, nts_key_exchange_timeout_ms(reply_timeout));
        again_with_roughtime(exchanges);
    }
    look_up_named_servers(pending);
}

bool refused_at_floor(const server_rec *record) {
    const nts_origin *origin = record->origin;
    return origin != nullptr && origin->certificate_expires != 0 && origin->certificate_expires < run_floor();
}

// A kept entry is replaced only by what a successful exchange (or the run's
// fresh one after a NAK) left; one whose cookies were refused and not renewed
// stays as it was.
[[gnu::noinline]] void keep_all() {
    std::vector<pending_exchange> &pending = *pending_exchanges;
    time_t now = run_time();
    bool known = clock_known();
    for (const pending_exchange &entry : pending) {
        // A server whose certificate the floor refused leaves nothing to
        // use without one.
        if (entry.record == nullptr || entry.renewal_failed || refused_at_floor(entry.record))
            continue;
        nts_store_save(entry.host, entry.port, entry.result.ntp_host, entry.result.ntp_port,
                       entry.exchanged_at, entry.record->origin->key_hash, *entry.record->nts, now, known);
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
    if (entry->lookup_error != 0) {
        report_unresolved(entry->host.c_str(), entry->lookup_error);
        return 1;
    }
    if (entry->kept || entry->heard != nts_ke_heard::unresolved)
        ++names_resolved;
    if (!entry->kept && entry->heard == nts_ke_heard::answer)
        ++answered_count; // the network works, even if what came is of no use
    if (!entry->ok) {
        log_msg(3, "%s", printable_text(entry->cause).c_str()); // it may quote what the server sent
        return 1;
    }
    auto *state = static_cast<nts_state *>(alloc_or_exit(sizeof(nts_state)));
    struct sockaddr_storage address;
    if (!install_result(entry->host, entry->port, entry->result, state, &address)) {
        free(state);
        return 1;
    }
    server_rec *record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    record->nts = state;
    record->origin = new nts_origin;
    record->origin->host = entry->host;
    record->origin->port = entry->port;
    record->origin->key_hash = entry->result.key_hash;
    if (entry->result.expired_before_kept_floor != 0) {
        record->origin->certificate_expires = entry->result.expired_before_kept_floor;
        record->origin->refusal = "NTS key exchange with " + entry->host + " port " +
                                  std::to_string(entry->port) + " failed: " + entry->result.refusal;
    }
    if (entry != &alone)
        entry->record = record;
    ++nts_server_count;
    return 1;
}

// The run's fresh key exchanges share one limit, counted from the start of
// the first: 0 until then.
long renewal_deadline_ms = 0;

long monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

// What is left of the one limit for an exchange starting now; the limit
// starts with the first. One spent already still lets the exchange try
// for a moment, and it then fails with its own cause.
int renewal_time_left_ms() {
    long now = monotonic_ms();
    if (renewal_deadline_ms == 0)
        renewal_deadline_ms = now + nts_key_exchange_timeout_ms(reply_timeout);
    long left = renewal_deadline_ms - now;
    return left < 1 ? 1 : static_cast<int>(std::min<long>(left, INT_MAX));
}

void run_renewal(nts_renewal *renewal) {
    exchange_keys(renewal, renewal->timeout_ms);
}

void *renewal_on_thread(void *argument) {
    auto *renewal = static_cast<nts_renewal *>(argument);
    run_renewal(renewal);
    renewal->done.store(true, std::memory_order_release);
    return nullptr;
}

void start_renewal(server_rec *record, nts_origin *origin) {
    origin->renewed = true;
    origin->lost_after_nak = false;
    log_msg(5, "%s: requests lost after an NTS NAK, a fresh key exchange with %s port %u",
            address_to_text(&record->address), origin->host.c_str(), static_cast<unsigned>(origin->port));
    if (debug_level > 0)
        printf("NTS key exchange with %s port %u\n", origin->host.c_str(),
               static_cast<unsigned>(origin->port));
    auto *renewal = new nts_renewal;
    renewal->host = origin->host;
    renewal->port = origin->port;
    renewal->timeout_ms = renewal_time_left_ms();
    renewal->threaded = start_quiet_thread(&renewal->thread, renewal_on_thread, renewal);
    if (!renewal->threaded) { // then it runs here, and the loop waits for it
        run_renewal(renewal);
        renewal->done.store(true, std::memory_order_release);
    }
    origin->running = renewal;
}

// What a finished fresh exchange gave, put in place for the record.
int take_renewal(server_rec *record, nts_origin *origin) {
    nts_renewal *renewal = origin->running;
    if (renewal->threaded)
        pthread_join(renewal->thread, nullptr);
    origin->running = nullptr;
    pending_exchange *kept = pending_of(record);
    struct sockaddr_storage address;
    int renewed = 0;
    if (!renewal->ok) {
        log_msg(3, "%s", printable_text(renewal->cause).c_str());
    } else if (install_result(origin->host, origin->port, renewal->result, record->nts, &address)) {
        // Replies are matched by address: a new one answers from where the
        // exchange now points.
        memcpy(&record->address, &address, sizeof address);
        origin->key_hash = renewal->result.key_hash;
        if (renewal->result.expired_before_kept_floor != 0 && origin->certificate_expires == 0) {
            origin->certificate_expires = renewal->result.expired_before_kept_floor;
            origin->refusal = "NTS key exchange with " + origin->host + " port " +
                              std::to_string(origin->port) + " failed: " + renewal->result.refusal;
        }
        if (kept != nullptr) { // what the state folder keeps from now on
            kept->result = std::move(renewal->result);
            kept->exchanged_at = renewal->exchanged_at;
        }
        renewed = 1;
    }
    if (!renewed && kept != nullptr)
        kept->renewal_failed = true;
    delete renewal;
    return renewed;
}

} // namespace

int nts_key_exchange_timeout_ms(int reply_timeout_ticks) {
    long long limit = static_cast<long long>(reply_timeout_ticks) * ms_per_tick * key_exchange_timeouts;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

void exchange_nts_keys(int argc, char **argv, int first) {
    if (pending_exchanges != nullptr)
        pending_exchanges->clear();
    renewal_deadline_ms = 0;
    bool any = false;
    std::string host;
    uint16_t port = 0;
    for (int i = first; i < argc && !any; ++i)
        any = parse_nts_server(argv[i], &host, &port) > 0;
    if (any) {
        start_exchanges(argc, argv, first);
        return;
    }
    name_lookup_all(server_names_to_look_up(argc, argv, first), lookup_family, name_lookup_limit_ms(reply_timeout));
}

std::vector<std::string> server_names_to_look_up(int argc, char **argv, int first) {
    std::vector<std::string> names;
    std::string host;
    uint16_t port = 0;
    for (int i = first; i < argc; ++i)
        names.emplace_back(parse_nts_server(argv[i], &host, &port) > 0 ? host : argv[i]);
    return names;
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

bool nts_certificate_refused_at_floor(const server_rec *record) {
    if (!refused_at_floor(record))
        return false;
    nts_origin *origin = record->origin;
    if (!origin->refusal.empty()) {
        log_msg(3, "%s", printable_text(origin->refusal).c_str());
        origin->refusal.clear();
    }
    return true;
}

int nts_renew_keys(server_rec *record) {
    nts_origin *origin = record->origin;
    if (origin == nullptr)
        return 0;
    if (origin->running == nullptr) {
        if (!origin->lost_after_nak || origin->renewed)
            return 0;
        start_renewal(record, origin);
    }
    if (!origin->running->done.load(std::memory_order_acquire))
        return -1;
    return take_renewal(record, origin);
}

bool nts_renewal_running(const server_rec *record) {
    const nts_origin *origin = record->origin;
    return origin != nullptr && origin->running != nullptr &&
           !origin->running->done.load(std::memory_order_acquire);
}

} // namespace quodlet

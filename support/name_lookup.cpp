// Each name is looked up on a detached thread of its own; the caller waits
// on a condition until every name of its list is done or its time is up.
// getaddrinfo cannot be cancelled, so a lookup that is still going on when
// the time is up stays with its thread: its record stays in the list (and so
// reachable) until the thread has finished with it, and one that never
// finishes lives as long as the process.
#include "support/name_lookup.h"
#include "support/signals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>

namespace quodlet {
namespace {

constexpr const char *ntp_service = "ntp";
constexpr const char *ntp_port_text = "123"; // when the system has no services table
constexpr int ms_per_tick = 200;
constexpr int limit_timeouts = 3; // reply timeouts the lookups of a run may take
constexpr long ns_per_ms = 1000000;
constexpr long ns_per_second = 1000000000;
constexpr const char *timed_out_text = "Name lookup timed out";

struct lookup {
    lookup *next;
    char *name; // a reverse lookup's: the address's numeric text
    int family;
    struct timespec started; // monotonic; a wait gives it its limit from here
    bool done;       // under list_lock
    int error;       // once done
    addrinfo *found; // once done, when error is 0
    // A reverse lookup: the address asked for, and the host name found
    // (once done, when error is 0).
    bool reverse;
    struct sockaddr_storage address;
    socklen_t address_length;
    char *host;
};

// Plain POSIX objects with static initialisers: nothing here has a
// destructor that could run at exit under a thread still looking up.
pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lookup_done;
pthread_once_t lookup_done_once = PTHREAD_ONCE_INIT;
lookup *lookups = nullptr;

// Waits are measured on the monotonic clock, which a step of the system
// clock (ours, at the end of a run in this process) never moves.
void make_lookup_done() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&lookup_done, &attributes);
    pthread_condattr_destroy(&attributes);
}

struct timespec deadline_after(struct timespec end, int limit_ms) {
    long long ns = static_cast<long long>(end.tv_nsec) + static_cast<long long>(limit_ms) * ns_per_ms;
    end.tv_sec += static_cast<time_t>(ns / ns_per_second);
    end.tv_nsec = static_cast<long>(ns % ns_per_second);
    return end;
}

// The service is asked for by its name, as always; a minimal system without
// a services table (no netbase) does not know the name, and the NTP port is
// the same everywhere.
int resolve(const char *name, int family, int flags, addrinfo **found) {
    struct addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    int error = getaddrinfo(name, ntp_service, &hints, found);
    if (error != EAI_SERVICE)
        return error;
    hints.ai_flags |= AI_NUMERICSERV;
    return getaddrinfo(name, ntp_port_text, &hints, found);
}

void finish(lookup *entry, int error, addrinfo *found) {
    pthread_mutex_lock(&list_lock);
    entry->error = error;
    entry->found = found;
    entry->done = true;
    pthread_cond_broadcast(&lookup_done);
    pthread_mutex_unlock(&list_lock);
}

void *look_up_on_thread(void *argument) {
    auto *entry = static_cast<lookup *>(argument);
    addrinfo *found = nullptr;
    int error = resolve(entry->name, entry->family, 0, &found);
    finish(entry, error, error == 0 ? found : nullptr);
    return nullptr;
}

void *look_up_name_on_thread(void *argument) {
    auto *entry = static_cast<lookup *>(argument);
    char host[NI_MAXHOST];
    int error = getnameinfo(reinterpret_cast<const struct sockaddr *>(&entry->address), entry->address_length, host,
                            sizeof host, nullptr, 0, 0);
    char *copy = error == 0 ? strdup(host) : nullptr;
    pthread_mutex_lock(&list_lock);
    entry->host = copy;
    entry->error = error == 0 && copy == nullptr ? EAI_MEMORY : error;
    entry->done = true;
    pthread_cond_broadcast(&lookup_done);
    pthread_mutex_unlock(&list_lock);
    return nullptr;
}

lookup *find(const char *name, int family, bool reverse = false) {
    for (lookup *entry = lookups; entry != nullptr; entry = entry->next)
        if (entry->reverse == reverse && entry->family == family && strcmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

// Under list_lock: a new entry for name, first in the list, its limit
// counted from now.
lookup *add_entry(const char *name, int family, bool reverse) {
    auto *entry = static_cast<lookup *>(calloc(1, sizeof(lookup)));
    char *copy = strdup(name);
    if (entry == nullptr || copy == nullptr) {
        free(entry);
        free(copy);
        return nullptr;
    }
    entry->name = copy;
    entry->family = family;
    entry->reverse = reverse;
    clock_gettime(CLOCK_MONOTONIC, &entry->started);
    entry->next = lookups;
    lookups = entry;
    return entry;
}

// Under list_lock. A numeric address needs no thread: it is done at once.
// Where no thread can be made, the name is looked up here, the lock let go
// meanwhile.
lookup *start(const char *name, int family) {
    if (lookup *known = find(name, family); known != nullptr)
        return known;
    lookup *entry = add_entry(name, family, false);
    if (entry == nullptr)
        return nullptr;
    addrinfo *found = nullptr;
    int error = resolve(name, family, AI_NUMERICHOST, &found);
    if (error != EAI_NONAME) {
        entry->error = error;
        entry->found = error == 0 ? found : nullptr;
        entry->done = true;
    } else if (pthread_t thread; !start_quiet_thread(&thread, look_up_on_thread, entry, true)) {
        pthread_mutex_unlock(&list_lock);
        error = resolve(name, family, 0, &found);
        pthread_mutex_lock(&list_lock);
        entry->error = error;
        entry->found = error == 0 ? found : nullptr;
        entry->done = true;
    }
    return entry;
}

// Under list_lock: the reverse lookup of an address whose numeric text is
// text, started on a thread of its own (or made here, the lock let go,
// where no thread can be made).
lookup *start_reverse(const struct sockaddr_storage *address, socklen_t length, const char *text) {
    if (lookup *known = find(text, address->ss_family, true); known != nullptr)
        return known;
    lookup *entry = add_entry(text, address->ss_family, true);
    if (entry == nullptr)
        return nullptr;
    memcpy(&entry->address, address, sizeof entry->address);
    entry->address_length = length;
    if (pthread_t thread; !start_quiet_thread(&thread, look_up_name_on_thread, entry, true)) {
        pthread_mutex_unlock(&list_lock);
        look_up_name_on_thread(entry); // takes the lock itself
        pthread_mutex_lock(&list_lock);
    }
    return entry;
}

// Under list_lock.
bool all_done(const std::vector<lookup *> &entries) {
    for (const lookup *entry : entries)
        if (entry != nullptr && !entry->done)
            return false;
    return true;
}

bool earlier(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Each lookup has its limit from its start, so that names started together
// (a lost clock's Roughtime hosts and the run's servers) share one limit,
// however many waits come after.
void wait_for(const std::vector<lookup *> &entries, int limit_ms) {
    struct timespec end {};
    for (const lookup *entry : entries)
        if (entry != nullptr && !entry->done && earlier(end, entry->started))
            end = entry->started;
    end = deadline_after(end, limit_ms > 0 ? limit_ms : 0);
    while (!all_done(entries))
        if (pthread_cond_timedwait(&lookup_done, &list_lock, &end) == ETIMEDOUT)
            break;
}

} // namespace

int name_lookup_limit_ms(int reply_timeout_ticks) {
    long long limit = static_cast<long long>(reply_timeout_ticks) * ms_per_tick * limit_timeouts;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

void name_lookup_start(const std::vector<std::string> &names, int family) {
    pthread_once(&lookup_done_once, make_lookup_done);
    pthread_mutex_lock(&list_lock);
    for (const std::string &name : names)
        start(name.c_str(), family);
    pthread_mutex_unlock(&list_lock);
}

void name_lookup_all(const std::vector<std::string> &names, int family, int limit_ms) {
    pthread_once(&lookup_done_once, make_lookup_done);
    pthread_mutex_lock(&list_lock);
    std::vector<lookup *> entries;
    entries.reserve(names.size());
    for (const std::string &name : names)
        entries.push_back(start(name.c_str(), family));
    wait_for(entries, limit_ms);
    pthread_mutex_unlock(&list_lock);
}

int name_lookup_result(const char *name, int family, const struct addrinfo **found, int limit_ms) {
    pthread_once(&lookup_done_once, make_lookup_done);
    pthread_mutex_lock(&list_lock);
    // A lookup that name_lookup_all started has had its time already.
    bool asked_before = find(name, family) != nullptr;
    lookup *entry = start(name, family);
    if (entry != nullptr && !asked_before)
        wait_for({entry}, limit_ms);
    int error = entry == nullptr ? EAI_MEMORY : entry->done ? entry->error : name_lookup_timed_out;
    *found = error == 0 ? entry->found : nullptr;
    pthread_mutex_unlock(&list_lock);
    return error;
}

bool name_lookup_reverse(const struct sockaddr_storage *address, unsigned length, const char *text, char *name,
                         size_t size, int limit_ms) {
    pthread_once(&lookup_done_once, make_lookup_done);
    pthread_mutex_lock(&list_lock);
    bool asked_before = find(text, address->ss_family, true) != nullptr;
    lookup *entry = start_reverse(address, static_cast<socklen_t>(length), text);
    if (entry != nullptr && !asked_before)
        wait_for({entry}, limit_ms);
    // A name too long for the caller's room is no name, as getnameinfo
    // itself would say for a buffer that size.
    const char *host = entry != nullptr && entry->done && entry->error == 0 ? entry->host : nullptr;
    bool named = host != nullptr && strlen(host) < size;
    if (named)
        memcpy(name, host, strlen(host) + 1);
    pthread_mutex_unlock(&list_lock);
    return named;
}

const char *name_lookup_error_text(int error) {
    return error == name_lookup_timed_out ? timed_out_text : gai_strerror(error);
}

void name_lookup_forget_finished() {
    pthread_mutex_lock(&list_lock);
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    lookup **link = &lookups;
    while (*link != nullptr) {
        lookup *entry = *link;
        if (!entry->done) {
            entry->started = now; // the new attempt's limit, as for a name it starts
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        if (entry->found != nullptr)
            freeaddrinfo(entry->found);
        free(entry->host);
        free(entry->name);
        free(entry);
    }
    pthread_mutex_unlock(&list_lock);
}

} // namespace quodlet

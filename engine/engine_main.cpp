// The engine's entry: options, start-up in a fixed order, the exchange loop
// and the exit status.
#include "engine/boot_retry.h"
#include "engine/correction.h"
#include "engine/endpoint.h"
#include "engine/engine.h"
#include "engine/independence.h"
#include "engine/kept_floor.h"
#include "engine/nts_server.h"
#include "engine/roughtime_use.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "engine/tick_timer.h"
#include "nts/nts_ke.h"
#include "support/engine_flags.h"
#include "support/fixed_text.h"
#include "support/key_table.h"
#include "support/log.h"
#include "support/options.h"
#include "support/recvbuf.h"
#include "support/state_folder.h"
#include "support/text_ring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>

namespace quodlet {

// The source's date (CMakeLists.txt), so that two builds of one source agree.
#ifndef QUODLET_BUILD_DATE
#define QUODLET_BUILD_DATE "unknown"
#endif
const char *const version_banner = "quodlet 1.0 (built " QUODLET_BUILD_DATE ")";

namespace {

constexpr const char *option_letters = "46a:bBde:k:o:p:qr:st:uv";
constexpr int poll_limit_ms = 60 * 1000;          // one wait in poll: 60 s
constexpr size_t stdout_buffer_size = 8192;       // bytes
constexpr int engine_call_slots = 17;             // argument vector of engine_call, null-padded
constexpr int engine_priority = -12;              // nice value asked for while exchanging
constexpr uint32_t ticks_per_second = 5;          // one tick is 0.2 s
constexpr uint32_t timeout_limit_seconds = 65536; // waits this long or longer saturate
constexpr int saturated_timeout = 32768;          // ticks, for timeouts beyond 16 bits of seconds
constexpr uint32_t half_tick_fixed16 = 0x8000;    // one half in 16.16, for rounding to a tick

// Debug and query runs print a lot; line buffering keeps their output in
// order with the log lines. The area must outlive every run, hence static.
char stdout_buffer[stdout_buffer_size];
bool stdout_buffer_installed = false;

// strtol in base 10, held to the range of an int (a long on the 32-bit
// handsets this reads as), so that a huge number is still reported as out of
// range, or names the largest key, rather than wrapping into the range.
int decimal_int(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

int set_sample_count(const char *text) {
    int count = decimal_int(text);
    if (count < 1 || count > max_samples) {
        journal_priority(stderr, 3);

        fprintf(stderr, "%s: number of samples (%d) is invalid\n", log_progname, count);
        return 0;
    }
    sample_count = count;
    return 1;
}

int set_rate(const char *text) {
    int value = decimal_int(text);
    if (value < 1 || value > max_rate) {
        journal_priority(stderr, 3);

        fprintf(stderr, "%s: rate (%d) is invalid: 0 - %d\n", log_progname, value, max_rate);
        return 0;
    }
    rate = value;
    return 1;
}

int set_encryption_delay(const char *text) {
    fixed64 delay;
    if (!decimal_to_fixed64(text, &delay) || delay.seconds != 0) {
        journal_priority(stderr, 3);

        fprintf(stderr, "%s: encryption delay %s is unlikely\n", log_progname, text);
        return 0;
    }
    encryption_delay = delay.fraction;
    return 1;
}

// The parser wraps large numbers, so the sign of the value alone cannot tell
// "-1" from "3000000000"; the text's own sign can.
bool has_minus_sign(const char *text) {
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    return *text == '-';
}

// Rounds to the nearest tick, a half going up, from the value cut to 16.16;
// a wait shorter than half a tick still waits one tick. Negative waits are
// refused before this, so the seconds are read unsigned, and the product is
// taken in 64 bits: in 32 it would wrap for waits above 13107 s.
int timeout_to_ticks(fixed64 timeout) {
    if (timeout.seconds >= timeout_limit_seconds)
        return saturated_timeout;
    uint64_t fixed16 = (uint64_t{timeout.seconds} << 16) | (timeout.fraction >> 16);
    int ticks = static_cast<int>((fixed16 * ticks_per_second + half_tick_fixed16) >> 16);
    return ticks == 0 ? 1 : ticks;
}

int set_reply_timeout(const char *text) {
    fixed64 timeout;
    // A negative wait makes no sense and would come out as a huge tick count.
    if (!decimal_to_fixed64(text, &timeout) || (has_minus_sign(text) && !(timeout == fixed64{}))) {
        journal_priority(stderr, 3);

        fprintf(stderr, "%s: timeout %s is undecodeable\n", log_progname, text);
        return 0;
    }
    reply_timeout = timeout_to_ticks(timeout);
    return 1;
}

// The path outlives this run's argument vector: later runs in the process
// keep using it.
void set_key_file_path(const char *path) {
    static std::string kept;
    kept = path;
    key_file_path = kept.c_str();
}

void force_step() {
    ++always_step;
    always_slew = 0;
}

void force_slew() {
    ++always_slew;
    always_step = 0;
}

// One scanned option into the run state; 0 when its value is refused.
int apply_option(int letter, const char *argument) {
    switch (letter) {
    case '4':
        lookup_family = AF_INET;
        return 1;
    case '6':
        lookup_family = AF_INET6;
        return 1;
    case 'a':
        auth_enabled = 1;
        sys_authkey = static_cast<uint32_t>(decimal_int(argument));
        return 1;
    case 'b':
        force_step();
        return 1;
    case 'B':
        force_slew();
        return 1;
    case 'd':
        ++debug_level;
        return 1;
    case 'e':
        return set_encryption_delay(argument);
    case 'k':
        set_key_file_path(argument);
        return 1;
    case 'o':
        request_version = decimal_int(argument);
        return 1;
    case 'p':
        return set_sample_count(argument);
    case 'q':
        query_only = 1;
        return 1;
    case 'r':
        return set_rate(argument);
    case 's':
        log_to_syslog = 1;
        return 1;
    case 't':
        return set_reply_timeout(argument);
    case 'u':
        unprivileged_port = 1;
        return 1;
    case 'v':
        verbose = 1;
        return 1;
    default:
        return 0; // '?': the scanner has said why
    }
}

// Every faulty option is reported before the run gives up; returns the count.
int scan_options(int argc, char **argv) {
    int errors = 0;
    int letter;
    while ((letter = scan_option(argc, argv, option_letters)) != -1)
        if (!apply_option(letter, option_argument))
            ++errors;
    return errors;
}

// A malformed nts:// text is a mistake in the command line, not a host name
// to look up: it is refused with the options, before anything is resolved,
// and named with the program as called, as every other option error is.
int check_nts_arguments(int first, int argc, char **argv) {
    int errors = 0;
    for (int i = first; i < argc; ++i) {
        std::string host, fault;
        uint16_t port = 0;
        if (parse_nts_server(argv[i], &host, &port, &fault) < 0) {
            journal_priority(stderr, 3);

            fprintf(stderr, "%s: bad NTS server %s: %s\n", log_progname, argv[i], fault.c_str());
            ++errors;
        }
    }
    return errors;
}

// setvbuf is only defined before a stream's first use, and stdout may have
// been written already (or the engine may run a second time in this
// process): flush what is there, and install our buffer only once.
void line_buffer_stdout() {
    fflush(stdout);
    if (stdout_buffer_installed)
        return;
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    stdout_buffer_installed = true;
}

void open_system_log() {
    openlog("quodlet", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    setlogmask(LOG_UPTO(debug_level > 0 ? LOG_DEBUG : LOG_INFO));
}

// 1 when the run's key is usable; otherwise the reason is logged.
int load_run_key() {
    init_key_table();
    if (!read_key_file(key_file_path)) {
        log_msg(3, "no key file <%s>, exiting", key_file_path);
        return 0;
    }
    authtrust(sys_authkey, 1);
    char *number = get_text_buffer();
    snprintf(number, text_buffer_length, "%lu", static_cast<unsigned long>(sys_authkey));
    if (!key_is_trusted(sys_authkey)) {
        log_msg(3, "authentication key %s unknown", number);
        return 0;
    }
    // The run goes on with a trusted key that has no key text, so every
    // reply fails its check; a mistyped number should not read as a server
    // fault at the end.
    const key_entry *key = find_key(sys_authkey);
    if (key == nullptr || (key->flags & key_flag_has_md5_key) == 0)
        log_msg(4, "authentication key %s is not in %s: every reply will be untrusted", number,
                key_file_path);
    return 1;
}

// Ticks that arrive while one is pending merge into it.
void take_pending_tick(bool *tick) {
    if (tick_pending) {
        tick_pending = 0;
        *tick = true;
    }
}

void receive_queue(recvbuf *buffer) {
    while (buffer != nullptr) {
        recvbuf *next = buffer->link;
        receive(buffer);
        free_recvbuf(buffer);
        buffer = next;
    }
}

// Each waiting datagram is judged before the next is read, so that forged
// ones never hold more than one buffer and the genuine reply behind them
// still finds one; they wait in the socket's buffer meanwhile. A tick that
// comes in between ends the round, so that no flood holds requests back.
void judge_waiting_datagrams() {
    while (read_input()) {
        receive_queue(getrecvbufs());
        if (tick_pending || completed_count >= server_count)
            return;
    }
}

// Sleeps until a datagram or the next tick; the tick's signal ends the wait.
void wait_for_input() {
    errno = 0; // so that a quiet poll reports its own error, not an earlier one
    int found = poll(endpoint_poll, static_cast<nfds_t>(endpoint_count), poll_limit_ms);
    if (found > 0)
        judge_waiting_datagrams();
    else if (found == -1 && errno != EINTR)
        log_msg(3, "poll() error: %m");
    else if (found == 0 && errno != 0)
        log_msg(7, "poll(): nfound = %d, error: %m", 0);
}

// Datagrams that arrived before a tick are handled before it, so a reply is
// never taken for lost just because its tick came in the same pass.
void run_exchange() {
    bool tick = false;
    while (completed_count < server_count) {
        take_pending_tick(&tick);
        recvbuf *queue = getrecvbufs();
        if (queue == nullptr && !tick) {
            wait_for_input();
            take_pending_tick(&tick);
            queue = getrecvbufs();
        }
        receive_queue(queue);
        if (tick) {
            timer_tick();
            tick = false;
        }
    }
}

constexpr int tried_again = -1; // the attempt heard nothing and another follows

// Why a run that heard nothing is tried again: the true reason of the one
// line that comes before the wait.
const char *retry_reason() {
    return names_resolved == 0 ? "no server name resolved" : "no server answered";
}

// A run is tried again only when nothing came back at all: no name
// resolved, or every server was silent or out of reach. A refusal, an
// alert or any reply is an answer, and trying again would only repeat it.
// The failure line is the last attempt's alone.
bool try_again() {
    return answered_count == 0 && boot_retry_wait(retry_reason());
}

// Resolution, the series and the correction; tried_again when another
// attempt follows.
int run_attempt(int argc, char **argv) {
    ask_roughtime_when_clock_lost(argc, argv, option_index);
    exchange_nts_keys(argc, argv, option_index);
    for (; option_index < argc; ++option_index) {
        if (!resolve_nts_server(argv[option_index]))
            resolve_server(argv[option_index]);
        name_new_records(argv[option_index]);
    }
    if (server_count == 0) {
        if (try_again())
            return tried_again;
        log_msg(3, "no servers can be used, exiting");
        return 1;
    }
    if (auth_enabled && !load_run_key())
        return 1;

    open_endpoint();
    start_tick_timer();
    // Without the privilege this fails, and the run simply goes on at its priority.
    setpriority(PRIO_PROCESS, 0, engine_priority);
    run_exchange();
    log_ignored_replies();
    log_kernel_drops();
    if (try_again()) {
        keep_nts_cookies();
        return tried_again;
    }
    int status = correct_clock();
    keep_nts_cookies();
    return status;
}

int end_run(int status) {
    state_folder_close();
    return status;
}

} // namespace

int engine_options(int argc, char **argv) {
    engine_reset();
    log_progname = argv[0];
    log_to_syslog = 0;
    int errors = scan_options(argc, argv);
    errors += check_nts_arguments(option_index, argc, argv);
    if (errors != 0) {
        journal_priority(stderr, 3);

        fprintf(stderr,
                "usage: %s [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] [-r rate] "
                "[-t timeo] server ...\n",
                log_progname);
        return 2;
    }
    return 0;
}

int engine_main(int argc, char **argv) {
    if (engine_options(argc, argv) != 0)
        return 2;
    if (debug_level > 0 || query_only)
        line_buffer_stdout();
    if (log_to_syslog)
        open_system_log();
    if (debug_level > 0 || verbose)
        log_msg(5, "%s", version_banner);

    int first_server = option_index;
    boot_retry_start();
    state_folder_open();
    load_kept_floor();
    for (;;) {
        int status = run_attempt(argc, argv);
        if (status != tried_again)
            return end_run(status);
        stop_tick_timer();
        close_endpoint();
        engine_reset_series();
        option_index = first_server;
    }
}

int engine_call(const char *a1, const char *a2, const char *a3, const char *a4, const char *a5,
                const char *a6, const char *a7, const char *a8, const char *a9, const char *a10,
                const char *a11) {
    const char *given[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    char *argv[engine_call_slots] = {};
    int argc = 0;
    argv[argc++] = const_cast<char *>("quodlet");
    for (const char *argument : given)
        if (argument != nullptr)
            argv[argc++] = const_cast<char *>(argument);
    return engine_main(argc, argv);
}

} // namespace quodlet

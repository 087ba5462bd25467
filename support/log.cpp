// The message log. A line is built in two fixed areas on the stack: first the
// format with "%m" expanded, then the finished message.
#include "support/log.h"
#include "support/date_text.h"
#include "support/engine_flags.h"
#include "support/sysclock.h"
#include "support/text_ring.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace quodlet {

namespace {

// Shown until the engine names itself, so that an early line still has a head.
constexpr const char *default_progname = "quodlet";

constexpr size_t format_limit = log_format_area - 2; // characters of expanded format kept
constexpr size_t message_area = 1025;                // bytes: at most 1024 characters of message
constexpr int last_error_level = 3;                  // LOG_ERR and worse go to standard error
constexpr const char *unknown_time = "-- --- --:--:--";
constexpr const char *journal_variable =
    "JOURNAL_STREAM"; // set by systemd for a stream it connects to the journal

} // namespace

int log_to_syslog = 1;
const char *log_progname = default_progname;

// "%m" replaced by the text of saved_errno. Other "%" pairs stay for
// vsnprintf; a pair is never split, so no half conversion is left.
void expand_log_format(const char *format, int saved_errno, char *out) {
    size_t used = 0;
    for (const char *p = format; *p != '\0' && used < format_limit; ++p) {
        if (*p != '%') {
            out[used++] = *p;
            continue;
        }
        if (p[1] == 'm') {
            const char *text = strerror(saved_errno);
            size_t length = strlen(text);
            if (used + length <= format_limit) {
                memcpy(out + used, text, length);
                used += length;
            }
            ++p;
            continue;
        }
        if (used + 2 > format_limit)
            break;
        out[used++] = '%';
        // A "%" that ends the format would be an unfinished conversion: show it as itself.
        out[used++] = p[1] == '\0' ? '%' : p[1];
        if (p[1] == '\0')
            break;
        ++p;
    }
    if (log_to_syslog == 0)
        out[used++] = '\n';
    out[used] = '\0';
}

namespace {

// A message cut to its area keeps the line end its format had, so that the
// next line never glues onto it.
void keep_line_end(const char *expanded, int length, char *message) {
    size_t format_length = strlen(expanded);
    bool cut = length >= static_cast<int>(message_area);
    if (cut && format_length > 0 && expanded[format_length - 1] == '\n')
        message[message_area - 2] = '\n';
}

// The journal stamps every line with its own time and our name and pid;
// ours would stand twice. Each line of the text carries the priority, and
// an empty one (a format's own trailing newline) would only be an empty
// entry of the default priority.
void write_to_journal(FILE *stream, int level, const char *text) {
    while (*text != '\0') {
        const char *end = strchr(text, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
        if (length > 0)
            fprintf(stream, "<%d>%.*s\n", level, static_cast<int>(length), text);
        text += length;
        if (*text == '\n')
            ++text;
    }
    fflush(stream);
}

const char *shown_name() {
    const char *name = log_progname != nullptr ? log_progname : default_progname;
    const char *slash = strrchr(name, '/');
    return slash != nullptr ? slash + 1 : name;
}

// The message into its area, then out. errno is read first of all, and
// given back, since callers may still want the error they just logged.
void log_message(int level, const char *format, va_list args) {
    int saved_errno = errno;
    char expanded[log_format_area];
    expand_log_format(format, saved_errno, expanded);

    char message[message_area];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = vsnprintf(message, sizeof message, expanded, args);
#pragma GCC diagnostic pop
    keep_line_end(expanded, length, message);
    addto_syslog(level, message);
    errno = saved_errno;
}

} // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so that the compiler checks every call's arguments
void log_msg(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_message(level, format, args);
    va_end(args);
}

void addto_syslog(int level, const char *text) {
    if (log_to_syslog != 0) {
        syslog(level, "%s", text);
        if (debug_level != 0)
            printf("addto_syslog: %s\n", text);
        return;
    }
    FILE *stream = level <= last_error_level ? stderr : stdout;
    if (stream_is_journal(stream)) {
        write_to_journal(stream, level, text);
        return;
    }
    fprintf(stream, "%s ", log_time_text());
    fprintf(stream, "%s[%d]: %s", shown_name(), static_cast<int>(getpid()), text);
    fflush(stream);
}

bool stream_is_journal(FILE *stream) {
    const char *journal = getenv(journal_variable);
    if (journal == nullptr || *journal == '\0')
        return false;
    // "device:inode", both decimal, nothing after (strtoull alone would take
    // a sign or leading blanks).
    if (!isdigit(static_cast<unsigned char>(journal[0])))
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long device = strtoull(journal, &end, 10);
    if (errno != 0 || end == journal || *end != ':' || !isdigit(static_cast<unsigned char>(end[1])))
        return false;
    const char *inode_text = end + 1;
    const unsigned long long inode = strtoull(inode_text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    struct stat status {};
    if (fstat(fileno(stream), &status) != 0)
        return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void journal_priority(FILE *stream, int level) {
    if (stream_is_journal(stream))
        fprintf(stream, "<%d>", level);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, so that the compiler checks every call's arguments
void log_repeated(repeat_count *count, int level, const char *format, ...) {
    if (count->seen++ >= repeated_line_limit)
        return;
    va_list args;
    va_start(args, format);
    log_message(level, format, args);
    va_end(args);
}

int repeats_ignored(const repeat_count &count) {
    return count.seen > repeated_line_limit ? count.seen - repeated_line_limit : 0;
}

const char *log_time_text() {
    time_t now = sysclock_now();
    struct tm local {};
    // tzset first, as localtime would, so that a changed TZ shows in the next line.
    tzset();
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr)
        return unknown_time;
    char *text = get_text_buffer();
    snprintf(text, text_buffer_length, "%2d %s %02d:%02d:%02d", local.tm_mday, month_names[local.tm_mon],
             local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

} // namespace quodlet

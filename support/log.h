// The message log: every engine diagnostic passes through log_msg.
#pragma once
#include <cstddef>
#include <cstdio>

namespace quodlet {

extern int log_to_syslog;        // non-zero: lines go to the system log
extern const char *log_progname; // shown (its last path component) on the standard streams

constexpr size_t log_format_area = 256; // bytes of the format once "%m" is expanded

// printf-style; "%m" is the text of errno as it was when log_msg was entered.
void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void addto_syslog(int level, const char *text);

// When stream is the journal's (systemd's JOURNAL_STREAM names its device
// and inode), writes the line's priority as "<level>", the journal's own
// way of telling an error from a notice; elsewhere writes nothing. For the
// lines the engine writes on the streams itself, outside log_msg.
void journal_priority(FILE *stream, int level);
bool stream_is_journal(FILE *stream);

// Lines that a flood could repeat without end (one per datagram) are
// written for the first three occurrences of their count only; the rest
// are counted, for one closing line.
constexpr int repeated_line_limit = 3;
struct repeat_count {
    int seen; // occurrences so far; zero-filled records start at none
};
void log_repeated(repeat_count *count, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Occurrences beyond the three written, 0 when none.
int repeats_ignored(const repeat_count &count);
// " 7 Mar 14:03:09": the head of a log line on the standard streams.
const char *log_time_text();
// The first step of log_msg: format with "%m" expanded, cut to fit, a line
// end added for the standard streams; out holds log_format_area bytes.
void expand_log_format(const char *format, int saved_errno, char *out);

} // namespace quodlet

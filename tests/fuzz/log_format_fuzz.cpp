// Fuzzes the message log's expansion of its format: "%m" with any error
// number, formats longer than the work area, a "%" at the very end. The
// first input byte picks the error number's sign and the log's destination,
// the next four its value, the rest is the format. Checked beyond not
// crashing:
// - the expansion fits its area, ends with a line end for the standard
//   streams, and holds only whole "%" pairs, none of them "%m";
// - a format short enough and free of "%" comes out as it went in;
// - a format whose only conversions are "%m" and "%%" gives, through
//   log_msg, exactly the expansion with "%%" printed as "%".
#include "support/log.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/output_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace quodlet;

constexpr size_t header_length = 5;
constexpr size_t format_limit = log_format_area - 2;

// Only "%m" and "%%" pairs: log_msg may then be called without arguments.
bool needs_no_arguments(const std::string &format) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (i + 1 == format.size() || (format[i + 1] != 'm' && format[i + 1] != '%'))
            return false;
        ++i;
    }
    return true;
}

// The expansion as printf prints it without arguments.
std::string printed(const char *expanded) {
    std::string text;
    for (const char *p = expanded; *p != '\0'; ++p) {
        text += *p;
        if (*p == '%' && p[1] == '%')
            ++p;
    }
    return text;
}

void check_expansion(const std::string &format, int error, bool to_streams) {
    auto *out = static_cast<char *>(malloc(log_format_area)); // its exact size, for the address sanitizer
    memset(out, 'X', log_format_area);
    expand_log_format(format.c_str(), error, out);
    size_t length = strnlen(out, log_format_area);
    FUZZ_CHECK(length < log_format_area);
    std::string expanded(out, length);
    free(out);
    if (to_streams)
        FUZZ_CHECK(!expanded.empty() && expanded.back() == '\n');
    std::string body = to_streams ? expanded.substr(0, length - 1) : expanded;
    FUZZ_CHECK(body.size() <= format_limit);
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '%')
            continue;
        FUZZ_CHECK(i + 1 < body.size() && body[i + 1] != 'm');
        ++i;
    }
    if (format.size() <= format_limit && format.find('%') == std::string::npos)
        FUZZ_CHECK(body == format);

    if (!to_streams || !needs_no_arguments(format))
        return; // the system log is no place for fuzz lines
    OutputSink output;
    errno = error;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    log_msg(3, format.c_str());
#pragma clang diagnostic pop
    FUZZ_CHECK(errno == error);
    std::string_view line = output.text();
    // "<time> <name>[<pid>]: <message>"
    size_t colon = line.find("]: ");
    FUZZ_CHECK(colon != std::string_view::npos);
    FUZZ_CHECK(line.substr(colon + 3) == printed(expanded.c_str()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_progname = "quodlet";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < header_length)
        return 0;
    uint32_t magnitude;
    memcpy(&magnitude, data + 1, sizeof magnitude);
    int error = static_cast<int>(magnitude & 0x7FFFFFFF);
    if (data[0] & 1)
        error = -error;
    bool to_streams = (data[0] & 2) == 0;
    std::string format(reinterpret_cast<const char *>(data + header_length), size - header_length);
    format.resize(std::min(format.size(), format.find('\0')));
    log_to_syslog = to_streams ? 0 : 1;
    check_expansion(format, error, to_streams);
    log_to_syslog = 0;
    return 0;
}

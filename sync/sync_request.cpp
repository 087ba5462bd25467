/*
 * Turns the program's arguments into a SyncRequest and decides whether that request may run with
 * more rights than its caller has. Parsing comes first: it splits the arguments at the first "--"
 * and leaves the engine's part as pointers into argv, so argv must outlive the request. The trust
 * check then reads that filled request and walks the engine's options letter by letter, stopping
 * at the first thing it does not allow. The key file question walks the same vector by the same
 * rules, so the two must agree on which letters take a value.
 */
#include "sync/sync_request.h"
#include "sync/system_zone.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *program = "zorvel-sync";
// These two limits hold only in sync_request_trusted; parsing alone accepts far larger numbers.
constexpr int hours_limit = 12;
constexpr int minutes_limit = 50;
constexpr size_t name_limit = 255; // bytes of a server name, as DNS allows
constexpr const char *engine_name = "ezxquodlet";
constexpr const char *nts_prefix = "nts://";
// The engine's options: with a value, and the ones that cannot name a file.
constexpr const char *value_letters = "aekoprt";
constexpr const char *safe_flags = "46bBqdu";
// A subset of value_letters: e, k and r also take a value but are refused. A letter added here
// must be in value_letters too, or engine_has_flag would read its value as more flags.
constexpr const char *safe_values = "apot";

constexpr size_t quoted_limit = 80; // characters of a refused argument said back

// Every refusal is worded here, for the program and the window alike. A
// refused argument is said back only so far as a person reads it: a server
// text of 100 KB would otherwise come back whole.
bool refuse(std::string *reason, const char *what, const char *text) {
    *reason = std::string(what) + ": ";
    const size_t length = strlen(text);
    reason->append(text, std::min(length, quoted_limit));
    // A text of 100 characters comes back as its first 80 and "..."; one of exactly 80 comes back
    // whole.
    if (length > quoted_limit)
        *reason += "...";
    return false;
}

// A whole decimal number within its limits.
bool read_number(const char *text, int low, int high, int *value) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would refuse a good
    // number.
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || number < low || number > high)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// The text after the prefix, or null when arg does not start with it. "--tz=" gives an empty text,
// not null, so an empty value still counts as given.
const char *value_of(const char *arg, const char *name) {
    size_t length = strlen(name);
    return strncmp(arg, name, length) == 0 ? arg + length : nullptr;
}

bool digits_only(const char *text) {
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text)
        if (!isdigit(static_cast<unsigned char>(*text)) && *text != '.')
            return false;
    return true;
}

// A host name, an IPv4 or IPv6 address ([::1]:4460 with a port for NTS),
// nothing that an option, a path or a shell could read as more.
bool server_name(const char *arg) {
    const char *host = strncmp(arg, nts_prefix, strlen(nts_prefix)) == 0 ? arg + strlen(nts_prefix) : arg;
    if (host[0] == '\0' || host[0] == '-' || strlen(arg) > name_limit)
        return false;
    for (const char *c = host; *c != '\0'; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && strchr(".-_:[]%", *c) == nullptr)
            return false;
    return true;
}

bool engine_has_flag(const SyncRequest &request, char wanted) {
    for (int i = 1; i < request.engine_argc; ++i) {
        const char *arg = request.engine_argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            return false; // the servers: the options are over
        if (strcmp(arg, "--") == 0)
            return false;
        for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
            // Looked at before the value rule, since a wanted letter such as 'a' may itself take a
            // value.
            if (*letter == wanted)
                return true;
            // The rest of the argument is this letter's value, or the next argument is when
            // nothing follows: in "-p 4 -a" the "4" is skipped and "-a" is still found.
            if (strchr(value_letters, *letter) != nullptr) {
                if (letter[1] == '\0')
                    ++i;
                break;
            }
        }
    }
    return false;
}

} // namespace

bool read_sync_request(int argc, char **argv, SyncRequest *request, std::string *reason) {
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const char *arg = argv[i];
        const char *value;
        if ((value = value_of(arg, "--hours=")) != nullptr) {
            if (!read_number(value, INT_MIN / 2, INT_MAX / 2, &request->hours))
                return refuse(reason, "not a number of hours", value);
        } else if ((value = value_of(arg, "--minutes=")) != nullptr) {
            if (!read_number(value, INT_MIN / 2, INT_MAX / 2, &request->minutes))
                return refuse(reason, "not a number of minutes", value);
        } else if ((value = value_of(arg, "--tz=")) != nullptr) {
            request->tz = value;
        } else if ((value = value_of(arg, "--modem=")) != nullptr) {
            request->modem = value;
        } else {
            return refuse(reason, "unknown argument", arg);
        }
    }
    // True both without a "--" and with nothing after it. Past this point engine_argv[0] exists,
    // which sync_request_trusted reads unchecked.
    if (i + 1 >= argc) {
        fprintf(stderr,
                "usage: %s [--hours=H] [--minutes=M] [--tz=TEXT] [--modem=PATH|none] -- NAME [ENGINE "
                "ARGUMENTS]\n",
                program);
        reason->clear(); // the usage says it all
        return false;
    }
    // For "zorvel-sync --hours=2 -- ezxquodlet -q host", argc is 6 and i is 2, so the engine gets
    // 3 arguments starting at argv[3].
    request->engine_argc = argc - i - 1;
    request->engine_argv = argv + i + 1;
    return true;
}

bool sync_request_trusted(const SyncRequest &request, std::string *reason) {
    if (request.hours < -hours_limit || request.hours > hours_limit)
        return refuse(reason, "time difference out of range (hours -12 .. 12)",
                      std::to_string(request.hours).c_str());
    if (request.minutes < 0 || request.minutes > minutes_limit)
        return refuse(reason, "time difference out of range (minutes 0 .. 50)",
                      std::to_string(request.minutes).c_str());
    // Only the verdict counts here; the resolved path is dropped, and the caller of this check
    // asks system_zone again for the one to set.
    std::string zone;
    if (request.tz != nullptr && !system_zone(request.tz, &zone))
        return refuse(reason, "zone text refused", request.tz);
    if (request.modem != nullptr && strcmp(request.modem, "none") != 0)
        return refuse(reason, "the modem channel is the machine's setting, not the caller's", request.modem);
    if (strcmp(request.engine_argv[0], engine_name) != 0)
        return refuse(reason, "engine name refused", request.engine_argv[0]);
    bool options = true;
    for (int i = 1; i < request.engine_argc; ++i) {
        const char *arg = request.engine_argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = false;
            continue;
        }
        // A lone "-" lands here as well and fails as a server name.
        if (!options || arg[0] != '-' || arg[1] == '\0') {
            options = false; // the engine takes everything from here on as a server
            if (!server_name(arg))
                return refuse(reason, "not a server name", arg);
            continue;
        }
        for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
            if (strchr(safe_flags, *letter) != nullptr)
                continue;
            char option[3] = {'-', *letter, '\0'};
            if (strchr(safe_values, *letter) == nullptr)
                return refuse(reason, "option refused", option);
            // In "-qp4" the value is "4"; in "-p 4" it is the next argument, which ++i uses up so
            // it is not taken for a server. A missing value becomes an empty text, which
            // digits_only refuses.
            const char *value = letter[1] != '\0'             ? letter + 1
                                : i + 1 < request.engine_argc ? request.engine_argv[++i]
                                                              : "";
            if (!digits_only(value))
                return refuse(reason, "option value refused", option);
            break;
        }
    }
    return true;
}

bool engine_reads_key_file(const SyncRequest &request) {
    return engine_has_flag(request, 'a');
}

// The nts:// form of a server argument.
#include "nts/nts_ke.h"

#include <cctype>
#include <cstring>

namespace quodlet {
namespace {

constexpr char nts_scheme[] = "nts://";
constexpr unsigned highest_port = 65535;

// "4460": digits only, 1 to 65535. Returns the fault, or nullptr.
const char *parse_port(const std::string &text, uint16_t *port) {
    if (text.empty())
        return "empty port";
    // Leading zeros count for nothing, so "0123" is port 123 and "000" ends up as port 0.
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return "port not a number";
        // "99999999" stops at 99999, which is above 65535 already. The loop still runs to the end
        // of the text, so a letter after too many digits is reported as "port not a number".
        if (value <= highest_port) // stops growing once too large, so that no length wraps it
            value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0)
        return "port 0";
    if (value > highest_port)
        return "port above 65535";
    *port = static_cast<uint16_t>(value);
    return nullptr;
}

// Accepts printable ASCII without the separators of an address. Bytes above 127 fail one of the
// first two tests whether char is signed or not.
const char *check_plain_host(const std::string &host) {
    if (host.empty())
        return "empty host";
    for (char c : host)
        if (c <= ' ' || c > '~' || c == '/' || c == ':' || c == '[' || c == ']' || c == '@')
            return "bad character in host";
    return nullptr;
}

// "[::1]" or "[::1]:4460": the address between the brackets, the rest after them.
const char *split_bracketed(const std::string &rest, std::string *name, std::string *after) {
    // The caller has seen '[' at index 0. For "[::1]:4460" close is 4, which gives name "::1" and
    // after ":4460".
    size_t close = rest.find(']');
    if (close == std::string::npos)
        return "no closing bracket";
    if (close == 1)
        return "empty brackets";
    *name = rest.substr(1, close - 1);
    *after = rest.substr(close + 1);
    // Only the character set is checked here. A scope such as "%eth0" is refused because of its
    // '%'.
    for (char c : *name)
        if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
            return "not an IPv6 address in brackets";
    if (!after->empty() && (*after)[0] != ':')
        return "text after the brackets";
    return nullptr;
}

const char *parse_rest(const std::string &rest, std::string *host, uint16_t *port) {
    std::string name, port_text;
    bool has_port = false;
    const char *fault = nullptr;
    if (!rest.empty() && rest[0] == '[') {
        std::string after;
        fault = split_bracketed(rest, &name, &after);
        if (fault == nullptr && !after.empty()) {
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // An IPv6 address needs its brackets: "fe80::1" splits at the first colon into host "fe80"
        // and port text ":1", which parse_port refuses.
        size_t colon = rest.find(':');
        name = rest.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = rest.substr(colon + 1);
        }
        fault = check_plain_host(name);
    }
    uint16_t chosen = nts_ke_default_port;
    // A fault in the host wins over one in the port, and host and port are written only once both
    // have passed.
    if (fault == nullptr && has_port)
        fault = parse_port(port_text, &chosen);
    if (fault != nullptr)
        return fault;
    *host = name;
    *port = chosen;
    return nullptr;
}

} // namespace

// Returns 0 for an argument without the scheme (null included), 1 when host and port are filled
// in, and -1 for a malformed one.
int parse_nts_server(const char *argument, std::string *host, uint16_t *port, std::string *fault) {
    if (argument == nullptr || strncmp(argument, nts_scheme, sizeof nts_scheme - 1) != 0)
        return 0;
    const char *why = parse_rest(argument + sizeof nts_scheme - 1, host, port);
    if (why == nullptr)
        return 1;
    if (fault != nullptr)
        *fault = why;
    return -1;
}

} // namespace quodlet

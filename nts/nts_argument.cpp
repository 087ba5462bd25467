// The nts:// form of a server argument.
#include "nts/nts_ke.h"

#include <cctype>
#include <cstring>

namespace quodlet {
namespace {

constexpr char nts_scheme[] = "nts://";

// "4460": one to five digits, 1 to 65535.
bool parse_port(const std::string &text, uint16_t *port) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool plain_host(const std::string &host) {
    if (host.empty())
        return false;
    for (char c : host)
        if (c <= ' ' || c > '~' || c == '/' || c == ':' || c == '[' || c == ']' || c == '@')
            return false;
    return true;
}

} // namespace

int parse_nts_server(const char *argument, std::string *host, uint16_t *port) {
    if (argument == nullptr || strncmp(argument, nts_scheme, sizeof nts_scheme - 1) != 0)
        return 0;
    std::string rest = argument + sizeof nts_scheme - 1;
    std::string name, port_text;
    bool has_port = false;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close == 1)
            return 0;
        name = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return 0;
            has_port = true;
            port_text = after.substr(1);
        }
        for (char c : name)
            if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return 0;
    } else {
        size_t colon = rest.find(':');
        name = rest.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = rest.substr(colon + 1);
        }
        if (!plain_host(name))
            return 0;
    }
    uint16_t chosen = nts_ke_default_port;
    if (has_port && !parse_port(port_text, &chosen))
        return 0;
    *host = name;
    *port = chosen;
    return 1;
}

} // namespace quodlet

#include "nts/nts_store.h"
#include "support/log.h"
#include "support/state_folder.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace quodlet {
namespace {

constexpr const char *format_line = "quodlet-nts 1";
constexpr int level_warning = 4;
constexpr const char *consequence = "a new key exchange";

// Names that a host may hold unchanged; anything else (the colons of an
// IPv6 address) becomes '_'. The entry itself names its server, so two
// hosts that come out alike never use each other's entry.
std::string file_name(const std::string &host, uint16_t port) {
    std::string name = "nts-";
    for (char c : host)
        name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return name + "-" + std::to_string(port);
}

std::string to_hex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

bool from_hex(const std::string &text, std::vector<uint8_t> *bytes) {
    if (text.empty() || text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        bytes->push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// What a file says, before it is judged against the server asking.
struct entry_text {
    std::string host, ntp_host;
    unsigned port = 0, ntp_port = 0, aead = 0;
    long long exchanged_at = -1;
    std::vector<uint8_t> c2s, s2c;
    std::vector<std::vector<uint8_t>> cookies;
};

bool parse_port(std::istringstream &words, unsigned *port) {
    return static_cast<bool>(words >> *port) && *port > 0 && *port <= 65535;
}

// false when any line is not what this program writes.
bool parse_entry(const std::string &text, entry_text *entry) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != format_line)
        return false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        bool ok = false;
        if (key == "ke")
            ok = static_cast<bool>(words >> entry->host) && parse_port(words, &entry->port);
        else if (key == "ntp")
            ok = static_cast<bool>(words >> entry->ntp_host) && parse_port(words, &entry->ntp_port);
        else if (key == "aead")
            ok = static_cast<bool>(words >> entry->aead);
        else if (key == "exchanged")
            ok = static_cast<bool>(words >> entry->exchanged_at) && entry->exchanged_at >= 0;
        else if (key == "c2s")
            ok = static_cast<bool>(words >> value) && from_hex(value, &entry->c2s);
        else if (key == "s2c")
            ok = static_cast<bool>(words >> value) && from_hex(value, &entry->s2c);
        else if (key == "cookie") {
            std::vector<uint8_t> cookie;
            ok = static_cast<bool>(words >> value) && from_hex(value, &cookie) &&
                 cookie.size() <= static_cast<size_t>(nts_max_cookie_length) &&
                 entry->cookies.size() < static_cast<size_t>(nts_max_cookies);
            entry->cookies.push_back(cookie);
        }
        if (!ok || (words >> value))
            return false;
    }
    return !entry->host.empty() && !entry->ntp_host.empty() && entry->exchanged_at >= 0 &&
           entry->c2s.size() == static_cast<size_t>(nts_key_length) &&
           entry->s2c.size() == static_cast<size_t>(nts_key_length);
}

std::string entry_for(const std::string &host, uint16_t port, const std::string &ntp_host, uint16_t ntp_port,
                      time_t exchanged_at, const nts_state &state) {
    std::string text = std::string(format_line) + "\n";
    text += "ke " + host + " " + std::to_string(port) + "\n";
    text += "ntp " + ntp_host + " " + std::to_string(ntp_port) + "\n";
    text += "aead " + std::to_string(nts_aead_aes_siv_cmac_256) + "\n";
    text += "exchanged " + std::to_string(static_cast<long long>(exchanged_at)) + "\n";
    text += "c2s " + to_hex(state.c2s, sizeof state.c2s) + "\n";
    text += "s2c " + to_hex(state.s2c, sizeof state.s2c) + "\n";
    for (int i = 0; i < state.cookie_count; ++i)
        text += "cookie " + to_hex(state.cookies[i].bytes, state.cookies[i].length) + "\n";
    return text;
}

} // namespace

int nts_store_load(const std::string &host, uint16_t port, time_t now, nts_ke_result *result,
                   time_t *exchanged_at) {
    std::string name = file_name(host, port);
    std::string text;
    if (state_file_read(name, &text, consequence) != state_read::read)
        return 0;
    entry_text entry;
    if (!parse_entry(text, &entry)) {
        log_msg(level_warning, "%s is damaged: %s", state_file_path(name).c_str(), consequence);
        return 0;
    }
    if (entry.host != host || entry.port != port || entry.aead != nts_aead_aes_siv_cmac_256 ||
        entry.cookies.empty())
        return 0;
    // A clock set back (a board without a hardware clock) must not make old
    // keys look new, hence the later of the clock and the floor.
    if (now - static_cast<time_t>(entry.exchanged_at) > nts_kept_keys_lifetime)
        return 0;
    result->ntp_host = entry.ntp_host;
    result->ntp_port = static_cast<uint16_t>(entry.ntp_port);
    result->aead = static_cast<uint16_t>(entry.aead);
    memcpy(result->c2s, entry.c2s.data(), sizeof result->c2s);
    memcpy(result->s2c, entry.s2c.data(), sizeof result->s2c);
    result->cookies = entry.cookies;
    result->warnings.clear();
    *exchanged_at = static_cast<time_t>(entry.exchanged_at);
    return 1;
}

void nts_store_save(const std::string &host, uint16_t port, const std::string &ntp_host, uint16_t ntp_port,
                    time_t exchanged_at, const nts_state &state) {
    if (state_folder_is_open())
        state_file_write(file_name(host, port),
                         entry_for(host, port, ntp_host, ntp_port, exchanged_at, state));
}

void nts_store_forget(const std::string &host, uint16_t port) {
    state_file_remove(file_name(host, port));
}

} // namespace quodlet

#include "nts/nts_store.h"
#include "support/log.h"
#include "support/state_folder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quodlet {
namespace {

constexpr const char *format_line = "quodlet-nts 1";
constexpr int level_warning = 4;
constexpr const char *consequence = "a new key exchange";
constexpr size_t key_hash_length = 32; // bytes of SHA-256

// Names that a host may hold unchanged; anything else (the colons of an
// IPv6 address) becomes '_'. The entry itself names its server, so two
// hosts that come out alike never use each other's entry.
std::string file_name(const std::string &host, uint16_t port) {
    // For example, host "a:b" with port 4460 gives "nts-a_b-4460". A '/' becomes '_' too, so a
    // host can't add a path step to the name.
    std::string name = "nts-";
    for (char c : host)
        name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return name + "-" + std::to_string(port);
}

// High half of each byte first: 0x3a gives "3a". A length of 0 gives empty text, which from_hex
// refuses on the way back.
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
        // Both characters are checked first because strtoul would also take a blank or a sign:
        // "+5" would pass as 5.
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
    std::vector<uint8_t> c2s, s2c, key_hash;
    std::vector<std::vector<uint8_t>> cookies;
};

// The blank-separated words of one line.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos)
            break;
        size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// A decimal number of at most max, digits only.
bool parse_number(const std::string &text, unsigned long long max, unsigned long long *value) {
    // The largest 64-bit value has 20 digits, so longer text is refused. The digits-only test also
    // keeps out a '-', which strtoull would accept and wrap to a large number.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but never clears it. Twenty nines pass the length test and
    // are caught only here.
    errno = 0;
    unsigned long long number = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || number > max)
        return false;
    *value = number;
    return true;
}

bool parse_port(const std::string &text, unsigned *port) {
    unsigned long long value = 0;
    if (!parse_number(text, 65535, &value) || value == 0)
        return false;
    *port = static_cast<unsigned>(value);
    return true;
}

// One "key value..." line into entry; false when it is not what this
// program writes.
bool parse_line(const std::vector<std::string> &words, entry_text *entry) {
    if (words.empty())
        return false;
    const std::string &key = words[0];
    unsigned long long number = 0;
    if (key == "ke")
        return words.size() == 3 && (entry->host = words[1], parse_port(words[2], &entry->port));
    if (key == "ntp")
        return words.size() == 3 && (entry->ntp_host = words[1], parse_port(words[2], &entry->ntp_port));
    if (words.size() != 2)
        return false;
    if (key == "aead") {
        bool ok = parse_number(words[1], 65535, &number);
        entry->aead = static_cast<unsigned>(number);
        return ok;
    }
    if (key == "exchanged") {
        bool ok = parse_number(words[1], INT64_MAX, &number);
        entry->exchanged_at = static_cast<long long>(number);
        return ok;
    }
    if (key == "c2s")
        return from_hex(words[1], &entry->c2s);
    if (key == "s2c")
        return from_hex(words[1], &entry->s2c);
    if (key == "spki")
        return from_hex(words[1], &entry->key_hash) && entry->key_hash.size() == key_hash_length;
    if (key == "cookie") {
        std::vector<uint8_t> cookie;
        if (!from_hex(words[1], &cookie) || cookie.size() > static_cast<size_t>(nts_max_cookie_length) ||
            entry->cookies.size() >= static_cast<size_t>(nts_max_cookies))
            return false;
        entry->cookies.push_back(cookie);
        return true;
    }
    return false;
}

// The whole file: its first line, then one entry line each; false when any
// line is not what this program writes, or when the last one is cut short.
bool parse_entry(const std::string &text, entry_text *entry) {
    // With a newline certain at the end, the find below succeeds for every line, and end is never
    // npos.
    if (text.empty() || text.back() != '\n')
        return false;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != format_line)
                return false;
            first = false;
        } else if (!parse_line(words_of(line), entry)) {
            return false;
        }
    }
    // Cookies and the algorithm are not judged here: an entry whose cookies are used up is well
    // formed, and nts_store_load turns it down without calling it damaged.
    return !entry->host.empty() && !entry->ntp_host.empty() && entry->exchanged_at >= 0 &&
           entry->c2s.size() == static_cast<size_t>(nts_key_length) &&
           entry->s2c.size() == static_cast<size_t>(nts_key_length);
}

std::string entry_for(const std::string &host, uint16_t port, const std::string &ntp_host, uint16_t ntp_port,
                      time_t exchanged_at, const std::string &key_hash, const nts_state &state) {
    std::string text = std::string(format_line) + "\n";
    text += "ke " + host + " " + std::to_string(port) + "\n";
    text += "ntp " + ntp_host + " " + std::to_string(ntp_port) + "\n";
    text += "aead " + std::to_string(nts_aead_aes_siv_cmac_256) + "\n";
    text += "exchanged " + std::to_string(static_cast<long long>(exchanged_at)) + "\n";
    text += "c2s " + to_hex(state.c2s, sizeof state.c2s) + "\n";
    text += "s2c " + to_hex(state.s2c, sizeof state.s2c) + "\n";
    if (key_hash.size() == key_hash_length)
        text += "spki " + to_hex(reinterpret_cast<const uint8_t *>(key_hash.data()), key_hash.size()) + "\n";
    for (int i = 0; i < state.cookie_count; ++i)
        text += "cookie " + to_hex(state.cookies[i].bytes, state.cookies[i].length) + "\n";
    return text;
}

// A board without a hardware clock may read before the floor, and then it
// is the clock that is wrong, not the date: only a clock that reads after
// the floor can call a stored exchange date too late to be one.
bool dated_after_clock(const entry_text &entry, time_t now, bool clock_known) {
    return clock_known && entry.exchanged_at > static_cast<long long>(now) + nts_kept_future_slack;
}

// The file's text without the first count cookie lines, and with every
// other line as it was.
std::string without_cookies(const std::string &text, size_t count) {
    std::string rest;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (count > 0 && text.compare(at, 7, "cookie ") == 0)
            --count;
        else
            rest.append(text, at, next - at);
        at = next;
    }
    return rest;
}

} // namespace

int nts_store_take(const std::string &host, uint16_t port, time_t now, bool clock_known, int wanted,
                   nts_ke_result *result, time_t *exchanged_at) {
    std::string name = file_name(host, port);
    std::string text;
    state_folder_lock lock;
    if (state_file_read(name, &text, consequence) != state_read::read)
        return 0;
    entry_text entry;
    bool sound = parse_entry(text, &entry) && !dated_after_clock(entry, now, clock_known);
    if (!sound) {
        log_msg(level_warning, "%s is damaged: %s", state_file_path(name).c_str(), consequence);
        return 0;
    }
    if (entry.host != host || entry.port != port || entry.aead != nts_aead_aes_siv_cmac_256 ||
        entry.cookies.empty() || wanted <= 0)
        return 0;
    // A clock set back (a board without a hardware clock) must not make old
    // keys look new, hence the later of the clock and the floor.
    if (now - static_cast<time_t>(entry.exchanged_at) > nts_kept_keys_lifetime)
        return 0;
    size_t taken = std::min(entry.cookies.size(), static_cast<size_t>(wanted));
    // What this run takes leaves the file before its first request goes out.
    if (!state_file_write(name, without_cookies(text, taken)))
        return 0;
    result->ntp_host = entry.ntp_host;
    result->ntp_port = static_cast<uint16_t>(entry.ntp_port);
    result->aead = static_cast<uint16_t>(entry.aead);
    memcpy(result->c2s, entry.c2s.data(), sizeof result->c2s);
    memcpy(result->s2c, entry.s2c.data(), sizeof result->s2c);
    result->cookies.assign(entry.cookies.begin(), entry.cookies.begin() + static_cast<long>(taken));
    result->warnings.clear();
    result->key_hash.assign(entry.key_hash.begin(), entry.key_hash.end());
    result->expired_before_kept_floor = 0;
    result->refusal.clear();
    *exchanged_at = static_cast<time_t>(entry.exchanged_at);
    return 1;
}

void nts_store_save(const std::string &host, uint16_t port, const std::string &ntp_host, uint16_t ntp_port,
                    time_t exchanged_at, const std::string &key_hash, const nts_state &state, time_t now,
                    bool clock_known) {
    if (!state_folder_is_open())
        return;
    state_folder_lock lock;
    std::string name = file_name(host, port);
    std::string text = entry_for(host, port, ntp_host, ntp_port, exchanged_at, key_hash, state);
    // What the file holds now: the cookies this run left there for a run
    // beside it, or the entry such a run has written since. Each left cookie
    // is good for one request and was never sent, so those of our keys stay
    // after ours; a newer exchange's keys are not replaced by older ones,
    // unless its date is damage.
    std::string current;
    entry_text kept;
    if (state_file_read(name, &current, nullptr) == state_read::read && parse_entry(current, &kept) &&
        kept.host == host && kept.port == port) {
        bool our_keys = kept.ntp_host == ntp_host && kept.ntp_port == ntp_port &&
                        kept.aead == nts_aead_aes_siv_cmac_256 && kept.exchanged_at == exchanged_at &&
                        std::equal(kept.c2s.begin(), kept.c2s.end(), state.c2s) &&
                        std::equal(kept.s2c.begin(), kept.s2c.end(), state.s2c);
        if (!our_keys && !dated_after_clock(kept, now, clock_known) &&
            kept.exchanged_at > static_cast<long long>(exchanged_at))
            return;
        int count = state.cookie_count;
        for (size_t at = 0; our_keys && at < kept.cookies.size() && count < nts_max_cookies; ++at) {
            const std::vector<uint8_t> &cookie = kept.cookies[at];
            bool ours = false;
            for (int i = 0; i < state.cookie_count && !ours; ++i)
                ours = state.cookies[i].length == cookie.size() &&
                       std::equal(cookie.begin(), cookie.end(), state.cookies[i].bytes);
            if (!ours) {
                text += "cookie " + to_hex(cookie.data(), cookie.size()) + "\n";
                ++count;
            }
        }
    }
    state_file_write(name, text);
}

void nts_store_forget(const std::string &host, uint16_t port) {
    // Goes by the file name alone, without reading which server the entry names.
    state_file_remove(file_name(host, port));
}

} // namespace quodlet

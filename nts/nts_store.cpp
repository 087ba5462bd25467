#include "nts/nts_store.h"
#include "support/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quodlet {
namespace {

constexpr const char *state_variable = "QUODLET_STATE_DIR";
constexpr const char *format_line = "quodlet-nts 1";
constexpr size_t file_limit = 16384; // bytes: eight cookies in hex and the rest fit well within
constexpr int temporary_tries = 8;   // new names tried when one is taken
constexpr int level_warning = 4;

int folder_fd = -1;
std::string folder_path;

// Owned by us and writable by nobody else: otherwise another user could
// hand us cookies of their choosing, or read ours.
bool ours_alone(const struct stat &info) {
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Names that a host may hold unchanged; anything else (the colons of an
// IPv6 address) becomes '_'. The entry itself names its server, so two
// hosts that come out alike never use each other's entry.
std::string file_name(const std::string &host, uint16_t port) {
    std::string name = "nts-";
    for (char c : host)
        name += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return name + "-" + std::to_string(port);
}

std::string shown_path(const std::string &name) {
    return folder_path + "/" + name;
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

// The file's bytes, or false (with the cause logged unless it is simply absent).
bool read_entry(const std::string &name, std::string *text) {
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            log_msg(level_warning, "NTS: can't read %s (%m): a new key exchange", shown_path(name).c_str());
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ours_alone(info);
    if (!ok) {
        log_msg(level_warning, "NTS: %s is not this user's alone: a new key exchange",
                shown_path(name).c_str());
    } else {
        char chunk[4096];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0 && text->size() <= file_limit)
            text->append(chunk, static_cast<size_t>(got));
        if (got < 0 || text->size() > file_limit) {
            log_msg(level_warning, "NTS: %s is damaged: a new key exchange", shown_path(name).c_str());
            ok = false;
        }
    }
    close(fd);
    return ok;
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

// A new file of ours alone, under a name nobody else can have made first.
int create_temporary(const std::string &name, std::string *temporary) {
    for (int attempt = 0; attempt < temporary_tries; ++attempt) {
        uint8_t noise[6];
        if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return -1;
        *temporary = "." + name + "." + to_hex(noise, sizeof noise);
        int fd = openat(folder_fd, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

} // namespace

bool nts_store_open() {
    nts_store_close();
    const char *path = secure_getenv(state_variable);
    if (path == nullptr || *path == '\0')
        return false;
    folder_path = path;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_msg(level_warning, "NTS: can't open the state folder %s (%m): nothing is kept", path);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !ours_alone(info)) {
        log_msg(level_warning, "NTS: the state folder %s is not this user's alone: nothing is kept", path);
        close(fd);
        return false;
    }
    folder_fd = fd;
    return true;
}

void nts_store_close() {
    if (folder_fd >= 0)
        close(folder_fd);
    folder_fd = -1;
}

int nts_store_load(const std::string &host, uint16_t port, time_t now, nts_ke_result *result,
                   time_t *exchanged_at) {
    if (folder_fd < 0)
        return 0;
    std::string name = file_name(host, port);
    std::string text;
    if (!read_entry(name, &text))
        return 0;
    entry_text entry;
    if (!parse_entry(text, &entry)) {
        log_msg(level_warning, "NTS: %s is damaged: a new key exchange", shown_path(name).c_str());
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
    if (folder_fd < 0)
        return;
    std::string name = file_name(host, port);
    std::string temporary;
    int fd = create_temporary(name, &temporary);
    if (fd < 0) {
        log_msg(level_warning, "NTS: can't keep the cookies in %s: %m", shown_path(name).c_str());
        return;
    }
    // The mode asked at creation passes through the umask; ours alone either way.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
              write_all(fd, entry_for(host, port, ntp_host, ntp_port, exchanged_at, state)) && fsync(fd) == 0;
    int saved_errno = errno;
    ok = close(fd) == 0 && ok;
    if (ok && renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) == 0)
        return;
    if (ok)
        saved_errno = errno;
    unlinkat(folder_fd, temporary.c_str(), 0);
    errno = saved_errno;
    log_msg(level_warning, "NTS: can't keep the cookies in %s: %m", shown_path(name).c_str());
}

void nts_store_forget(const std::string &host, uint16_t port) {
    if (folder_fd >= 0)
        unlinkat(folder_fd, file_name(host, port).c_str(), 0);
}

} // namespace quodlet

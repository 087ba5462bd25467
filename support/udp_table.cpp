#include "support/udp_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

namespace quodlet {
namespace {

constexpr size_t v4_words = 1; // 32-bit words of an address in the table
constexpr size_t v6_words = 4;
constexpr int inode_column = 9;  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode"
constexpr int drops_column = 12; // "... inode ref pointer drops"

// An address as the table writes it: each 32-bit word in the kernel's own
// byte order, as eight hex digits.
struct table_address {
    uint32_t words[v6_words] = {};
    size_t count = 0;
};

const char *next_word(const char *at, const char **end) {
    while (*at == ' ' || *at == '\t')
        ++at;
    *end = at;
    while (**end != '\0' && **end != ' ' && **end != '\t' && **end != '\n')
        ++*end;
    return at;
}

constexpr size_t word_digits = 8; // hex digits of one 32-bit word
constexpr size_t port_digits = 4;

// Hex digits only, as many as asked for, into value.
bool parse_hex(const char *text, size_t digits, uint32_t *value) {
    uint32_t number = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0)
            return false;
        number = (number << 4) | static_cast<uint32_t>(digit);
    }
    *value = number;
    return true;
}

// "0100007F:007B" into its address words and port; false when it is not that.
bool parse_local(const char *text, const char *end, size_t words, table_address *address, unsigned *port) {
    size_t address_digits = words * word_digits;
    if (static_cast<size_t>(end - text) != address_digits + 1 + port_digits || text[address_digits] != ':')
        return false;
    for (size_t i = 0; i < words; ++i)
        if (!parse_hex(text + i * word_digits, word_digits, &address->words[i]))
            return false;
    address->count = words;
    uint32_t number = 0;
    if (!parse_hex(text + address_digits + 1, port_digits, &number))
        return false;
    *port = number;
    return true;
}

bool is_wildcard(const table_address &address) {
    for (size_t i = 0; i < address.count; ++i)
        if (address.words[i] != 0)
            return false;
    return true;
}

uint32_t swapped(uint32_t word) {
    return __builtin_bswap32(word);
}

// The table is written by the kernel in its byte order, which is ours but
// for a program run under an emulator of another processor; an address and
// its byte reversal both bound to the NTP port of one machine does not
// happen, so either order names the address.
bool names(const table_address &address, const struct sockaddr_storage &given) {
    uint32_t words[v6_words] = {};
    if (given.ss_family == AF_INET && address.count == v4_words)
        memcpy(words, &reinterpret_cast<const struct sockaddr_in *>(&given)->sin_addr, 4);
    else if (given.ss_family == AF_INET6 && address.count == v6_words)
        memcpy(words, &reinterpret_cast<const struct sockaddr_in6 *>(&given)->sin6_addr, 16);
    else
        return false;
    bool same = true, reversed = true;
    for (size_t i = 0; i < address.count; ++i) {
        same = same && address.words[i] == words[i];
        reversed = reversed && address.words[i] == swapped(words[i]);
    }
    return same || reversed;
}

// One line of the table: whether it is another's socket where ours listens.
bool line_holds(const char *line, size_t words, uint16_t port, ino_t own,
                const struct sockaddr_storage *addresses, int address_count) {
    const char *end = nullptr;
    next_word(line, &end); // the slot number
    const char *word = next_word(end, &end);
    table_address local;
    unsigned local_port = 0;
    if (!parse_local(word, end, words, &local, &local_port) || local_port != port)
        return false;
    for (int column = 2; column <= inode_column; ++column)
        word = next_word(end, &end);
    if (word == end)
        return false;
    char *stop = nullptr;
    unsigned long long inode = strtoull(word, &stop, 10);
    if (stop != end || inode == static_cast<unsigned long long>(own))
        return false;
    if (is_wildcard(local))
        return true;
    for (int i = 0; i < address_count; ++i)
        if (names(local, addresses[i]))
            return true;
    return false;
}

// The decimal number of the column, or -1.
long long column_number(const char *line, int column) {
    const char *end = line;
    const char *word = line;
    for (int i = 0; i <= column; ++i)
        word = next_word(end, &end);
    if (word == end)
        return -1;
    char *stop = nullptr;
    unsigned long long number = strtoull(word, &stop, 10);
    return stop == end ? static_cast<long long>(number) : -1;
}

bool read_whole(const char *path, std::string *text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text->append(chunk, static_cast<size_t>(got));
    close(fd);
    return got == 0 && !text->empty();
}

} // namespace

udp_holder udp_table_holder(const char *table, int family, uint16_t port, ino_t own,
                            const struct sockaddr_storage *addresses, int address_count) {
    size_t words = family == AF_INET6 ? v6_words : v4_words;
    const char *line = strchr(table, '\n'); // past the column names
    while (line != nullptr && *++line != '\0') {
        if (line_holds(line, words, port, own, addresses, address_count))
            return udp_holder::other;
        line = strchr(line, '\n');
    }
    return udp_holder::none;
}

long long udp_table_drops(const char *table, ino_t own) {
    const char *line = strchr(table, '\n');
    while (line != nullptr && *++line != '\0') {
        if (column_number(line, inode_column) == static_cast<long long>(own))
            return column_number(line, drops_column);
        line = strchr(line, '\n');
    }
    return -1;
}

long long udp_socket_drops(int family, ino_t own) {
    std::string table;
    if (!read_whole(family == AF_INET6 ? "/proc/net/udp6" : "/proc/net/udp", &table))
        return -1;
    return udp_table_drops(table.c_str(), own);
}

udp_holder udp_port_holder(int family, uint16_t port, ino_t own, const struct sockaddr_storage *addresses,
                           int address_count) {
    std::string table;
    if (!read_whole(family == AF_INET6 ? "/proc/net/udp6" : "/proc/net/udp", &table))
        return udp_holder::unknown;
    return udp_table_holder(table.c_str(), family, port, own, addresses, address_count);
}

} // namespace quodlet

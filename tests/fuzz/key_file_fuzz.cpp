// Fuzzes the key file reader with arbitrary file contents: long lines, NUL
// bytes, carriage returns, huge numbers, repeated keys. Checked beyond not
// crashing:
// - the table holds exactly the keys the text holds, each with the text of
//   the last line that names it (a second reading of the key file, read
//   independently here, line piece by line piece as the reader gets them);
// - every stored number is found by a lookup, so the chains are whole;
// - a key that no file can hold survives the reading, and reading the same
//   file again gives the same table.
#include "support/key_table.h"
#include "support/log.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/output_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace quodlet;

constexpr size_t piece_length = 511;     // characters fgets gives the reader at most per call
constexpr uint32_t reserved_key = 70000; // above any file key: kept across readings

int file = -1;
char path[64];

// The fields of one piece as the reader sees them: it ends at a NUL byte, a
// line end or a "#", and a field not followed by a blank is the last.
std::vector<std::string> fields_of(std::string piece) {
    piece.resize(std::min(piece.size(), piece.find('\0')));
    piece.resize(std::min(piece.size(), piece.find_first_of("\n#")));
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 3) {
        size_t start = piece.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        size_t end = piece.find_first_of(" \t", start);
        fields.push_back(piece.substr(start, end - start));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return fields;
}

std::map<uint32_t, std::string> keys_in(const std::string &text) {
    std::map<uint32_t, std::string> keys;
    size_t at = 0;
    while (at < text.size()) {
        size_t line_end = text.find('\n', at);
        size_t length = line_end == std::string::npos ? text.size() - at : line_end - at + 1;
        length = std::min(length, piece_length);
        std::vector<std::string> fields = fields_of(text.substr(at, length));
        at += length;
        if (fields.size() < 3 || (fields[1][0] != 'M' && fields[1][0] != 'm'))
            continue;
        long number = strtol(fields[0].c_str(), nullptr, 10);
        if (number < 1 || number > static_cast<long>(file_key_max))
            continue;
        keys[static_cast<uint32_t>(number)] = fields[2].substr(0, key_text_max);
    }
    return keys;
}

void check_table(const std::map<uint32_t, std::string> &expected) {
    FUZZ_CHECK(key_table_entries() == expected.size() + 1);
    const key_entry *reserved = find_key(reserved_key);
    FUZZ_CHECK(reserved != nullptr && reserved->key_number == reserved_key &&
               (reserved->flags & key_flag_trusted));
    for (const auto &[number, text] : expected) {
        const key_entry *entry = find_key(number);
        FUZZ_CHECK(entry != nullptr && entry->key_number == number);
        FUZZ_CHECK((entry->flags & key_flag_has_md5_key) != 0);
        FUZZ_CHECK(entry->key_length == static_cast<int32_t>(text.size()));
        FUZZ_CHECK(memcmp(entry->key_text, text.data(), text.size()) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    file = memfd_create("keys", 0);
    FUZZ_CHECK(file >= 0);
    snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    log_to_syslog = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(ftruncate(file, 0) == 0);
    FUZZ_CHECK(pwrite(file, data, size, 0) == static_cast<ssize_t>(size));
    std::map<uint32_t, std::string> expected =
        keys_in(std::string(reinterpret_cast<const char *>(data), size));

    init_key_table();
    authtrust(reserved_key, 1);
    OutputSink messages; // one line per bad key line
    FUZZ_CHECK(read_key_file(path) == 1);
    check_table(expected);
    FUZZ_CHECK(read_key_file(path) == 1);
    check_table(expected);
    return 0;
}

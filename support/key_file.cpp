// The key file: one "number type key" line per key, "#" starts a comment.
#include "support/key_table.h"
#include "support/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quodlet {
namespace {

constexpr int line_piece = 512; // a line is read in pieces of at most 511 characters
constexpr int bad_line_level = 3;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool ends_line(char c) {
    return c == '\0' || c == '\n' || c == '#';
}

// The next field of the line at *cursor, or null when the line has no more.
// A field ended by a blank lets the cursor move on; one ended by the line's
// end or a comment leaves the cursor there, so that every later call gives none.
char *next_key_token(char **cursor) {
    char *start = *cursor;
    while (is_blank(*start))
        ++start;
    char *end = start;
    while (!ends_line(*end) && !is_blank(*end))
        ++end;
    if (end == start) {
        *cursor = start;
        return nullptr;
    }
    bool blank = is_blank(*end);
    *end = '\0';
    *cursor = blank ? end + 1 : end;
    return start;
}

bool is_md5_type(const char *type) {
    return type[0] == 'M' || type[0] == 'm';
}

// Checks one line and stores its key; a bad line gets one message.
void read_key_line(char *line) {
    char *cursor = line;
    char *number_text = next_key_token(&cursor);
    if (number_text == nullptr)
        return;
    long number = strtol(number_text, nullptr, 10);
    if (number == 0) {
        log_msg(bad_line_level, "cannot change keyid 0, key entry `%s' ignored", number_text);
        return;
    }
    if (number < 0 || number > static_cast<long>(file_key_max)) {
        log_msg(bad_line_level, "keyid's > %d reserved for autokey, key entry `%s' ignored",
                static_cast<int>(file_key_max), number_text);
        return;
    }
    const char *type = next_key_token(&cursor);
    if (type == nullptr) {
        log_msg(bad_line_level, "no key type for key number %ld, entry ignored", number);
        return;
    }
    if (!is_md5_type(type)) {
        log_msg(bad_line_level, "invalid key type for key number %ld, entry ignored", number);
        return;
    }
    const char *key = next_key_token(&cursor);
    if (key == nullptr) {
        log_msg(bad_line_level, "no key for number %ld entry, entry ignored", number);
        return;
    }
    size_t length = strnlen(key, key_text_max);
    install_md5_key(static_cast<uint32_t>(number), key, static_cast<int>(length));
}

// The key file opened ahead of the run, and why that failed when it did.
struct EarlyKeyFile {
    bool taken = false;
    std::string path;
    int fd = -1;
    int error = 0;
};
EarlyKeyFile early;

// The early descriptor's own stream, from the file's start; null, with
// errno, when it could not be opened.
FILE *open_early_key_file() {
    if (early.fd < 0) {
        errno = early.error;
        return nullptr;
    }
    const int fd = dup(early.fd);
    if (fd < 0)
        return nullptr;
    FILE *file = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

} // namespace

void open_key_file_now(const char *path) {
    if (early.fd >= 0)
        close(early.fd);
    early.taken = true;
    early.path = path;
    early.fd = open(path, O_RDONLY | O_CLOEXEC);
    early.error = early.fd < 0 ? errno : 0;
}

int read_key_file(const char *path) {
    FILE *file = early.taken && early.path == path ? open_early_key_file() : fopen(path, "r");
    if (file == nullptr) {
        log_msg(bad_line_level, "can't open key file %s: %m", path);
        return 0;
    }
    clear_file_keys();
    char line[line_piece];
    while (fgets(line, sizeof line, file) != nullptr)
        read_key_line(line);
    explicit_bzero(line, sizeof line); // key text does not outlive the read on the stack
    fclose(file);
    return 1;
}

} // namespace quodlet

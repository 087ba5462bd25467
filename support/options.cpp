// The option scanner. It stops at the first argument that is not an option and
// never reorders the argument vector, so the server names stay where they are.
#include "support/options.h"
#include "support/log.h"

#include <cstdio>
#include <cstring>

namespace quodlet {

int option_index = 0;
const char *option_argument = nullptr;
int option_letter = 0;

namespace {

const char *scan_position = nullptr; // next letter inside a grouped argument such as "-bd"

constexpr const char *unknown_message = ": unknown option -";
constexpr const char *missing_message = ": option requires argument -";

int reject(const char *program, const char *message, int letter) {
    journal_priority(stderr, 3);
    fprintf(stderr, "%s%s%c\n", program != nullptr ? program : "", message, letter);
    return '?';
}

// Moves on to the next argument; false when the options are over.
bool start_argument(int argc, char **argv) {
    if (option_index >= argc)
        return false;
    const char *argument = argv[option_index];
    if (argument == nullptr || argument[0] != '-' || argument[1] == '\0')
        return false;
    if (strcmp(argument, "--") == 0) {
        ++option_index;
        return false;
    }
    scan_position = argument + 1;
    ++option_index;
    return true;
}

} // namespace

int scan_option(int argc, char **argv, const char *letters) {
    const char *program = argc > 0 ? argv[0] : nullptr;
    if (option_index == 0) {
        scan_position = nullptr;
        option_index = 1;
    }
    option_argument = nullptr;
    if ((scan_position == nullptr || *scan_position == '\0') && !start_argument(argc, argv))
        return -1;

    option_letter = static_cast<unsigned char>(*scan_position++);
    const char *entry = strchr(letters, option_letter);
    if (entry == nullptr || option_letter == ':' || option_letter == '?')
        return reject(program, unknown_message, option_letter);
    if (entry[1] != ':')
        return option_letter;

    if (*scan_position != '\0') {
        option_argument = scan_position;
        scan_position = nullptr;
        return option_letter;
    }
    if (option_index < argc) {
        option_argument = argv[option_index++];
        return option_letter;
    }
    return reject(program, missing_message, option_letter);
}

} // namespace quodlet

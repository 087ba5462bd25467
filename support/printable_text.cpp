/*
 * Masks text byte by byte in a copy, so its length never changes.
 */
#include "support/printable_text.h"

namespace quodlet {

char printable_byte(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
}

std::string printable_text(const std::string &text) {
    std::string shown = text;
    for (char &c : shown)
        c = printable_byte(static_cast<unsigned char>(c));
    return shown;
}

} // namespace quodlet

// Text that came from the network, made safe to show: a byte that could
// drive a terminal or start a forged log line is shown as '?'.
#pragma once
#include <string>

namespace quodlet {

// The byte itself when it is printable ASCII (0x20 to 0x7E), else '?'.
char printable_byte(unsigned char byte);

// The text with every byte outside printable ASCII shown as '?'.
std::string printable_text(const std::string &text);

} // namespace quodlet

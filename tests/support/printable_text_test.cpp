// Text from the network as it is shown: printable ASCII stays, every other
// byte is '?', so that a server cannot drive a terminal or start a log line.
#include "support/printable_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct PrintableRow {
    const char *name;
    std::string text, shown;
};

class PrintableText : public testing::TestWithParam<PrintableRow> {};

TEST_P(PrintableText, ShowsEveryByteOutsidePrintableAsciiAsAQuestionMark) {
    EXPECT_EQ(GetParam().shown, quodlet::printable_text(GetParam().text));
}

const PrintableRow printable_rows[] = {
    {"printable_unchanged", "time.example.org port 123 ~!", "time.example.org port 123 ~!"},
    {"line_end_cannot_start_a_forged_line", "a\n 7 Mar 14:03:09 quodlet[1]: step",
     "a? 7 Mar 14:03:09 quodlet[1]: step"},
    {"carriage_return_and_tab", "a\rb\tc", "a?b?c"},
    {"terminal_escape", "\x1b[2Jred", "?[2Jred"},
    {"nul_and_delete", std::string("a\0b\x7f", 4), "a?b?"},
    {"bytes_above_ascii", "caf\xc3\xa9", "caf??"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, PrintableText, testing::ValuesIn(printable_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

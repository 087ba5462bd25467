// The option scanner over the engine's letters: returned letters, their
// arguments, where scanning stops, and the exact rejection texts.
#include "support/options.h"
#include "tests/lab/child_run.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char *engine_letters = "46a:bBde:k:o:p:qr:st:uv";
constexpr int max_calls = 20; // far more than any row needs; stops a scanner that never ends

struct ScanRow {
    const char *name;
    std::vector<std::string> args; // after the program name
    const char *trace;             // "b", "t=5", "?(x)" per call, "|" for a restart, then "end@N"
    const char *err;               // standard error, word for word
    int restart_after = -1;        // set option_index to 0 after this many calls
    const char *program = "ezxquodlet";
};
void PrintTo(const ScanRow &row, std::ostream *out) {
    *out << row.name;
}

std::string describe_call(int result) {
    if (result == '?')
        return std::string("?(") + static_cast<char>(quodlet::option_letter) + ")";
    std::string token(1, static_cast<char>(result));
    if (quodlet::option_argument != nullptr)
        token += std::string("=") + quodlet::option_argument;
    return token;
}

// Scans the row's arguments to the end and writes the trace on standard output.
int scan_row(const ScanRow &row) {
    std::vector<std::string> storage{row.program};
    storage.insert(storage.end(), row.args.begin(), row.args.end());
    std::vector<char *> argv;
    for (auto &text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    std::string trace;
    quodlet::option_index = 0;
    for (int call = 0; call < max_calls; ++call) {
        if (call == row.restart_after) {
            quodlet::option_index = 0;
            trace += "| ";
        }
        int result = quodlet::scan_option(argc, argv.data(), engine_letters);
        if (result == -1) {
            trace += "end@" + std::to_string(quodlet::option_index);
            break;
        }
        trace += describe_call(result) + " ";
    }
    fputs(trace.c_str(), stdout);
    return 0;
}

class ScanOption : public testing::TestWithParam<ScanRow> {};

TEST_P(ScanOption, GivesLettersArgumentsAndMessages) {
    const ScanRow &row = GetParam();
    lab::ChildResult result = lab::run_in_child([&row] { return scan_row(row); });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(row.trace, result.out);
    EXPECT_EQ(row.err, result.err);
}

const ScanRow scan_rows[] = {
    {"GroupThenServer", {"-bd", "server"}, "b d end@2", ""},
    {"NoArguments", {}, "end@1", ""},
    {"ArgumentAttached", {"-t5"}, "t=5 end@2", ""},
    {"ArgumentSeparate", {"-t", "5", "host"}, "t=5 end@3", ""},
    {"ArgumentBeginningWithDash", {"-a", "-5"}, "a=-5 end@3", ""},
    {"ArgumentIsRestOfGroup", {"-bt5", "-d"}, "b t=5 d end@3", ""},
    {"LetterAsArgument", {"-tq"}, "t=q end@2", ""},
    {"ArgumentMissingAtEnd", {"-q", "-t"}, "q ?(t) end@3", "ezxquodlet: option requires argument -t\n"},
    {"UnknownThenKnownInGroup", {"-xq"}, "?(x) q end@2", "ezxquodlet: unknown option -x\n"},
    {"ColonIsRejected", {"-:"}, "?(:) end@2", "ezxquodlet: unknown option -:\n"},
    {"QuestionMarkIsRejected", {"-?"}, "?(?) end@2", "ezxquodlet: unknown option -?\n"},
    {"ProgramNameUnchanged",
     {"-z"},
     "?(z) end@2",
     "/usr/bin/ezxquodlet: unknown option -z\n",
     -1,
     "/usr/bin/ezxquodlet"},
    {"DoubleDashIsConsumed", {"--", "-q"}, "end@2", ""},
    {"LoneDashIsNotConsumed", {"-", "-q"}, "end@1", ""},
    {"StopsAtFirstOperand", {"host", "-q"}, "end@1", ""},
    {"RestartInsideGroup", {"-bd", "-q"}, "b | b d q end@3", "", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScanOption, testing::ValuesIn(scan_rows),
                         [](const testing::TestParamInfo<ScanRow> &info) { return info.param.name; });

} // namespace

// Fuzzes the option scanner and the engine's option handling with argument
// vectors built from the input (arguments split at NUL bytes, each in a
// buffer of its own exact size), stopping before any server name is
// resolved. Checked beyond not crashing:
// - the run's first step ends in status 0 or 2, and 0 leaves the scan at an
//   argument of the vector, with every setting inside its range;
// - the scanner never reorders the vector, and an option's value always
//   points into the argument that holds it.
#include "engine/engine.h"
#include "engine/run_state.h"
#include "support/log.h"
#include "support/options.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/output_sink.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace quodlet;

constexpr size_t max_arguments = 40;
// Ticks: 5 per second below 65536 s. Longer waits saturate at 32768 ticks,
// below what 65535 s gives; a -t value can never give more than this.
constexpr int longest_timeout = 65536 * 5;

bool points_into(const char *pointer, const std::vector<char *> &arguments) {
    for (char *argument : arguments)
        if (argument != nullptr && pointer >= argument && pointer <= argument + strlen(argument))
            return true;
    return false;
}

void check_scanner(int argc, char **argv, const std::vector<char *> &arguments) {
    option_index = 0;
    int scanned = 0;
    while (scan_option(argc, argv, "46a:bBde:k:o:p:qr:st:uv") != -1 && scanned++ < 1000) {
        FUZZ_CHECK(option_index >= 1 && option_index <= argc);
        FUZZ_CHECK(option_argument == nullptr || points_into(option_argument, arguments));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char *> arguments;
    arguments.push_back(strdup("quodlet"));
    size_t at = 0;
    while (at < size && arguments.size() < max_arguments) {
        const void *nul = memchr(data + at, '\0', size - at);
        size_t length = nul != nullptr ? static_cast<const uint8_t *>(nul) - (data + at) : size - at;
        auto *argument = static_cast<char *>(malloc(length + 1));
        memcpy(argument, data + at, length);
        argument[length] = '\0';
        arguments.push_back(argument);
        at += length + 1;
    }
    int argc = static_cast<int>(arguments.size());
    std::vector<char *> argv = arguments;
    argv.push_back(nullptr);

    {
        OutputSink output; // the usage text and the scanner's complaints
        int status = engine_options(argc, argv.data());
        FUZZ_CHECK(status == 0 || status == 2);
        if (status == 0) {
            FUZZ_CHECK(option_index >= 1 && option_index <= argc);
            FUZZ_CHECK(sample_count >= 1 && sample_count <= max_samples);
            FUZZ_CHECK(rate >= 0 && rate <= max_rate);
            FUZZ_CHECK(reply_timeout >= 1 && reply_timeout <= longest_timeout);
            FUZZ_CHECK(key_file_path != nullptr);
        }
        check_scanner(argc, argv.data(), arguments);
    }
    for (size_t i = 0; i < arguments.size(); ++i)
        FUZZ_CHECK(argv[i] == arguments[i]);
    for (char *argument : arguments)
        free(argument);
    engine_reset();
    return 0;
}

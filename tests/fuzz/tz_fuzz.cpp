// Fuzzes the hand-off's reading of TZ with any text: any sign character,
// numbers of any size. Checked beyond not crashing (and beyond the
// undefined behaviour sanitizer's overflow checks): when a line is printed,
// it is the one line "%c %d %d %d", and the offset returned is exactly the
// one those fields give; with no line printed, the offset is 0.
#include "handoff/handoff.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/output_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t text_room = 1 << 16; // bytes of input taken as TZ
constexpr size_t name_length = 3;     // "TZ="

// TZ lives in this one buffer, rewritten in place for every input: setenv
// would keep every value it was ever given.
char tz_entry[name_length + text_room + 1] = "TZ=";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(putenv(tz_entry) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t length = std::min(size, text_room);
    memcpy(tz_entry + name_length, data, length);
    tz_entry[name_length + length] = '\0';

    OutputSink output;
    long long offset = tz_offset();
    std::string line(output.text());
    if (line.empty()) {
        FUZZ_CHECK(offset == 0);
        return 0;
    }
    FUZZ_CHECK(line.size() >= 8 && line.back() == '\n' && line.find('\n', 1) == line.size() - 1);
    char sign = line[0];
    int hours, minutes, seconds;
    char end;
    FUZZ_CHECK(sscanf(line.c_str() + 1, " %d %d %d%c", &hours, &minutes, &seconds, &end) == 4 && end == '\n');
    long long expected = hours * 3600LL + minutes * 60LL + seconds;
    if (sign == '-')
        expected = -expected;
    FUZZ_CHECK(offset == expected);
    FUZZ_CHECK(strncmp(tz_entry + name_length, "GMT", 3) == 0);
    return 0;
}

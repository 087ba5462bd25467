// Fuzzes the decimal parser with arbitrary text, and checks on well-formed
// numbers built from the input that the value printed back with as many
// decimals gives the same digits: 2^-32 is finer than the 10^-9 the parser
// reads, so no accepted decimal may come back different.
#include "support/fixed_text.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr quodlet::fixed64 untouched{0xDEADBEEF, 0xFEEDFACE};

void check_arbitrary_text(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size); // NUL bytes end the text early
    quodlet::fixed64 result = untouched;
    int accepted = quodlet::decimal_to_fixed64(text.c_str(), &result);
    if (accepted != 0 && accepted != 1)
        std::abort();
    if (!accepted && !(result == untouched))
        std::abort(); // a rejection must not store anything
}

void check_printed_back(const uint8_t *data, size_t size) {
    constexpr size_t needed = 9; // integer word, decimal count, decimals
    if (size < needed)
        return;
    uint32_t integer, decimals;
    std::memcpy(&integer, data, 4);
    std::memcpy(&decimals, data + 5, 4);
    int count = 1 + data[4] % 9;
    uint32_t limit = 1;
    for (int i = 0; i < count; ++i)
        limit *= 10;
    char text[32];
    std::snprintf(text, sizeof text, "%u.%0*u", integer, count, decimals % limit);
    quodlet::fixed64 value;
    if (quodlet::decimal_to_fixed64(text, &value) != 1 || value.seconds != integer)
        std::abort();
    if (std::strcmp(text, quodlet::fixed64_to_text(value.seconds, value.fraction, 0,
                                                   static_cast<int16_t>(count))) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_arbitrary_text(data, size);
    check_printed_back(data, size);
    return 0;
}

// Decimal text of fixed-point values, and the decimal parser.
#pragma once
#include "support/fixed_point.h"
#include <cstdint>

namespace quodlet {

const char *fixed32_to_text(uint32_t magnitude, int negative, int16_t digits);
const char *signed_fixed32_to_text(fixed32 value, int16_t digits);
const char *fixed64_to_text(uint32_t seconds, uint32_t fraction, int negative, int16_t digits);
const char *signed_fixed64_to_text(fixed64 value, int16_t digits);

// 1 accepted (result stored), 0 rejected (result untouched).
int decimal_to_fixed64(const char *text, fixed64 *result);

} // namespace quodlet

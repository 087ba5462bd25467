// placeholder: replaced by the real module
#include "support/fixed_text.h"
namespace quodlet {
const char *fixed32_to_text(uint32_t, int, int16_t) { return ""; }
const char *signed_fixed32_to_text(fixed32, int16_t) { return ""; }
const char *fixed64_to_text(uint32_t, uint32_t, int, int16_t) { return ""; }
const char *signed_fixed64_to_text(fixed64, int16_t) { return ""; }
int decimal_to_fixed64(const char *, fixed64 *) { return 0; }
}

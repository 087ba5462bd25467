// placeholder: replaced by the real module
#include "support/fixed_point.h"
namespace quodlet {
fixed64 fixed64_add(fixed64 a, fixed64) { return a; }
fixed64 fixed64_sub(fixed64 a, fixed64) { return a; }
fixed64 fixed64_neg(fixed64 a) { return a; }
fixed64 fixed64_half(fixed64 a) { return a; }
bool fixed64_earlier(fixed64, fixed64) { return false; }
bool fixed64_is_negative(fixed64) { return false; }
fixed32 fixed64_to_fixed32(fixed64) { return 0; }
double fixed64_to_double(fixed64) { return 0; }
}

// placeholder: replaced by the real module
#include "support/date_text.h"
namespace quodlet {
const char *const month_names[12] = {};
const char *const day_names[7] = {};
bool ntp_seconds_to_tm(uint32_t, int, struct tm *) { return false; }
const char *timestamp_to_text(fixed64) { return ""; }
}

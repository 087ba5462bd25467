// Calendar text of NTP timestamps. NTP seconds carry no era, so they are
// read as the signed 32-bit system time they give after the epoch shift:
// that covers 1901 to 2038 and carries timestamps past the 2036 wrap into
// the years they mean.
#include "support/date_text.h"
#include "support/text_ring.h"
#include <cstdio>

namespace quodlet {

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

constexpr uint32_t fraction_per_millisecond = 4294967; // 2^32 / 1000, cut

} // namespace

bool ntp_seconds_to_tm(uint32_t seconds, int local, struct tm *result) {
    auto unix_seconds = static_cast<time_t>(static_cast<int32_t>(seconds - unix_epoch_in_ntp));
    if (local) {
        // localtime_r reads TZ only once; tzset makes a changed zone count, as localtime would.
        tzset();
        return localtime_r(&unix_seconds, result) != nullptr;
    }
    return gmtime_r(&unix_seconds, result) != nullptr;
}

const char *timestamp_to_text(fixed64 timestamp) {
    char *text = get_text_buffer();
    // 0..1000: the last 967 fraction units of a second read as 1000 ms.
    unsigned long milliseconds = timestamp.fraction / fraction_per_millisecond;
    struct tm when {};
    if (ntp_seconds_to_tm(timestamp.seconds, 1, &when)) {
        std::snprintf(text, text_buffer_length, "%08lx.%08lx  %s, %s %2d %4d %2d:%02d:%02d.%03lu",
                      static_cast<unsigned long>(timestamp.seconds),
                      static_cast<unsigned long>(timestamp.fraction), day_names[when.tm_wday],
                      month_names[when.tm_mon], when.tm_mday, when.tm_year + 1900, when.tm_hour, when.tm_min,
                      when.tm_sec, milliseconds);
    } else {
        std::snprintf(text, text_buffer_length, "%08lx.%08lx  --- --- -- ---- --:--:--",
                      static_cast<unsigned long>(timestamp.seconds),
                      static_cast<unsigned long>(timestamp.fraction));
    }
    return text;
}

} // namespace quodlet

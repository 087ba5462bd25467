// placeholder: replaced by the real module
#include "engine/ntp_time.h"
namespace quodlet {
double sys_residual = 0;
fixed64 timeval_to_fixed64(long, long, double) { return {}; }
fixed64 read_clock() { return {}; }
long frac_to_usec(uint32_t) { return 0; }
}

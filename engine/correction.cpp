// placeholder: replaced by the real module
#include "engine/correction.h"
namespace quodlet {
int correct_clock() { return 1; }
int slew_clock(const fixed64 &) { return 0; }
int step_clock(const fixed64 &) { return 0; }
int step_systime(double) { return 0; }
int ntp_set_tod(struct timeval *, struct timezone *) { return -1; }
}

// placeholder: replaced by the real module
#include "support/signals.h"
namespace quodlet {
void signal_no_reset(int, void (*)(int)) {}
}

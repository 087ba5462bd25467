// placeholder: replaced by the real module
#include "engine/tick_timer.h"
namespace quodlet {
void start_tick_timer() {}
void on_tick_signal(int) {}
void timer_tick() {}
}

// The few engine settings that the support library reads too. The engine
// sets them; they are defined here so that support never depends on engine.
#pragma once
#include <cstdint>

namespace quodlet {

extern int debug_level;       // number of -d options
extern uint32_t current_tick; // ticks of 0.2 s since the run started

} // namespace quodlet

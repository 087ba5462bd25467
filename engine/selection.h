// Reducing each server's samples to one, and choosing one server.
#pragma once
#include "engine/server.h"

namespace quodlet {

void filter_samples(server_rec *record);
server_rec *select_server();

// Servers the last select_server dropped because their answer lies before
// the run's floor.
extern int floor_dropped_count;

} // namespace quodlet

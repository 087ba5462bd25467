// Reducing each server's samples to one, and choosing one server.
#pragma once
#include "engine/server.h"

namespace quodlet {

void filter_samples(server_rec *record);
server_rec *select_server();

// Authenticated servers (NTS, or keyed under -a) that were left in the last
// selection's final list, the chosen one among them: those that agreed.
extern int agreeing_authenticated;

// Servers the last select_server dropped because their answer lies before
// the run's floor.
extern int floor_dropped_count;

} // namespace quodlet

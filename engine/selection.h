// Reducing each server's samples to one, and choosing one server.
#pragma once
#include "engine/server.h"

namespace quodlet {

void filter_samples(server_rec *record);
server_rec *select_server();

} // namespace quodlet

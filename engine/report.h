#pragma once
#include "engine/server.h"
#include <cstdio>

namespace quodlet {

// What a query or debug run learned about one server.
void print_server(const server_rec *record, FILE *stream);

} // namespace quodlet

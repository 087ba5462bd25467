// placeholder: replaced by the real module
#include "engine/endpoint.h"
namespace quodlet {
int endpoint_count = 0;
int endpoint_family[endpoint_max] = {};
struct pollfd endpoint_poll[endpoint_max] = {};
void resolve_server(const char *) {}
int address_usable(const struct sockaddr_storage *) { return 0; }
void open_endpoint() {}
void send_packet(const struct sockaddr_storage *, const uint8_t *, int) {}
void read_input() {}
}

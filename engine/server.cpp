// placeholder: replaced by the real module
#include "engine/server.h"
namespace quodlet {
server_rec *server_list = nullptr;
server_rec *add_server(const struct sockaddr *, unsigned) { return nullptr; }
void transmit(server_rec *) {}
void receive(recvbuf *) {}
void store_sample(server_rec *, fixed32, fixed64, fixed32) {}
server_rec *lookup_server(const struct sockaddr_storage *) { return nullptr; }
}

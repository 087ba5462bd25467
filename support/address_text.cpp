// placeholder: replaced by the real module
#include "support/address_text.h"
namespace quodlet {
const char *address_to_text(const struct sockaddr_storage *) { return ""; }
const char *address_to_name(const struct sockaddr_storage *) { return ""; }
unsigned address_length(const struct sockaddr_storage *a) { return a->ss_family == AF_INET ? 16 : 28; }
}

// placeholder: replaced by the real module
#include "engine/report.h"
namespace quodlet {
void print_server(const server_rec *, FILE *) {}
}

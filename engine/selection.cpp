// placeholder: replaced by the real module
#include "engine/selection.h"
namespace quodlet {
void filter_samples(server_rec *) {}
server_rec *select_server() { return nullptr; }
}

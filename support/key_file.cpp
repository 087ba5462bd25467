// placeholder: replaced by the real module
#include "support/key_table.h"
namespace quodlet {
int read_key_file(const char *) { return 0; }
}

// placeholder: replaced by the real module
#include "support/options.h"
namespace quodlet {
int option_index = 0;
const char *option_argument = nullptr;
int option_letter = 0;
int scan_option(int, char **, const char *) { return -1; }
}

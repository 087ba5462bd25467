// placeholder: replaced by the real module
#include "engine/engine.h"
namespace quodlet {
const char *const version_banner = "quodlet 1.0";
int engine_main(int, char **) { return 2; }
int engine_call(const char *, const char *, const char *, const char *, const char *, const char *, const char *, const char *, const char *, const char *, const char *) { return 2; }
}

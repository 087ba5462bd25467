// placeholder: replaced by the real module
#include "support/log.h"
namespace quodlet {
int log_to_syslog = 1;
const char *log_progname = nullptr;
void log_msg(int, const char *, ...) {}
void addto_syslog(int, const char *) {}
const char *log_time_text() { return ""; }
}

// placeholder: replaced by the real module
#include "handoff/handoff.h"
int diffHour = 0;
int diffMinute = 0;
const char *modem_channel_path() { return "/dev/mux4"; }
int handoff_sync(int, char **) { return 1; }

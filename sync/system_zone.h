// The zone a run on behalf of another user may use: one of the system's own
// zone files, found by us, or a rule that names no file.
#pragma once
#include <string>

// Whether tz names a zone we may use for a caller, and the TZ to set for it
// then: the canonical path of the zone file we resolved ourselves for
// ":/etc/localtime", ":Area/City", "Area/City" and literal paths under
// the zone folder without a ".." part; the text itself for a rule or a
// name without a folder ("GMT+8:0:0", "CET-1CEST", "UTC"), which glibc
// looks up in the zone folder alone. False for anything else.
bool system_zone(const char *tz, std::string *zone);

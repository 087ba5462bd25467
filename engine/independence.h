// Which authenticated records are different servers. A server reached under
// two names, at two addresses, or named twice is still one voice: records
// count as independent only when they differ in address, in the name given,
// and, for NTS, in the key-exchange server's public key.
#pragma once
#include "support/agreement.h"

namespace quodlet {

struct server_rec;

// Gives every record not yet named the argument that made it; called after
// each server argument is resolved.
void name_new_records(const char *argument);

// Whether the record can speak as a server of its own at all: it has a name
// and, for NTS, a known public key (kept cookies from before the key was
// kept have none).
bool can_be_independent(const server_rec *record);

// Whether two such records count as two servers.
bool independent(const server_rec *a, const server_rec *b);

// What the record says of the true time, in seconds since 1970, for a clock
// that read now: its offset plus and minus its error bound (half the root
// delay, the root dispersion, half the delay and the dispersion).
time_interval claimed_interval(const server_rec *record, double now, int source);

// Numbers the records' sources: records that are not independent of each
// other, directly or through others, share one number. source[i] for
// records[i].
void number_sources(server_rec *const *records, int count, int *source);

} // namespace quodlet

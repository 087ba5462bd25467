// The rights of the synchronisation program when the administrator's
// consent started it for another user: who asked, the modem channel the
// machine's administrator chose, and giving up everything but the clock.
#pragma once
#include <sys/types.h>

struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether we run with rights our caller does not have: started by pkexec
// (it names the calling user in PKEXEC_UID, which no caller can take away)
// or by a set-user-ID or file-capability start. The caller is then filled in.
bool started_for_caller(Caller *caller);

// The modem channel from a root-owned file that only root may write (its
// first line: a path or "none"); the default "/dev/mux4" when there is no
// such file. A file that anyone else could have written is not read.
const char *machine_modem_channel(const char *setting);

// Becomes the caller, keeping only CAP_SYS_TIME; no new rights can be gained
// afterwards. What else the run needs of root's is had before: the modem
// channel and the key file are opened first, and the engine's requests go
// out from a port above 1023. False, with the reason on standard error,
// when that could not be done.
bool keep_only_clock_rights(const Caller &caller);

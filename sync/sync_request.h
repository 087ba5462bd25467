// What the window asks of the synchronisation program, read from its
// arguments: "--hours=H --minutes=M [--tz=TEXT] [--modem=PATH] -- ENGINE ARGS".
#pragma once
#include <string>

struct SyncRequest {
    int hours = 0;               // the time difference, -12 .. 12
    int minutes = 0;             // 0 .. 50
    const char *tz = nullptr;    // the window's TZ; null: none
    const char *modem = nullptr; // the caller's modem channel; null: the machine's setting
    int engine_argc = 0;
    char **engine_argv = nullptr; // the engine's vector, its name first
};

// False, with the reason ("what: text"), when the arguments do not say what
// to do; the usage goes to standard error, and the reason is then empty.
bool read_sync_request(int argc, char **argv, SyncRequest *request, std::string *reason);

// For a run on behalf of another user with the administrator's rights:
// only server names, the options that cannot name a file, a time difference
// in its range, a zone of the system's own (sync/system_zone.h), and no modem channel but
// "none". False, with the reason ("what: text"), otherwise. The window asks
// the same before it asks for the administrator's consent, so that nothing
// is refused after the password.
bool sync_request_trusted(const SyncRequest &request, std::string *reason);

// Whether the engine reads the key file (-a).
bool engine_reads_key_file(const SyncRequest &request);

// zorvel-sync: the window's synchronisation, in a program of its own. The
// window starts it (through pkexec for a user who may not set the clock)
// with the engine's arguments, the time difference and the zone, and reads
// its output, its status and its reports on standard input.
#include "handoff/handoff.h"
#include "sync/sync_program.h"

int main(int argc, char **argv) {
    return sync_program_main(argc, argv, handoff_sync);
}

// The synchronisation program: the window's request read from the
// arguments, the caller's rights checked and ours given up, the channel to
// the window set up, and the hand-off run.
#pragma once

// The file where the machine's administrator names the modem channel.
extern const char *modem_setting_file;

// Runs body (the hand-off) on the engine's vector; its result is ours.
// Our own statuses: 0 done, 1 failed, 2 refused arguments, 3 stopped.
int sync_program_main(int argc, char **argv, int (*body)(int argc, char **argv));

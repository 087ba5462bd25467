// Command-line option scanner (getopt-like, never reorders arguments).
#pragma once

namespace quodlet {

extern int option_index;            // next argument to examine; 0 restarts the scan
extern const char *option_argument; // argument of the letter just returned, or null
extern int option_letter;           // the letter just examined

// Next option letter, '?' for a rejected one, -1 when the options are over.
int scan_option(int argc, char **argv, const char *letters);

} // namespace quodlet

// The channel to the window on standard input: we report on it before each
// change of the system clock and after each change that went through, and
// around the modem's pause; its end of file means "stop now", so the run
// ends with the window that shows it, whoever we run as.
#pragma once

// The report bytes.
constexpr char report_started = 's';
constexpr char report_clock_attempted = 'a';
constexpr char report_clock_done = 'c';
constexpr char report_modem_pause = 'm';
constexpr char report_modem_written = 'M';

// Our first word: the program runs, no longer the command that started it
// for the administrator, which the window may end while it still asks.
void report_program_started();
// Every change through the clock seam is reported from now on.
void report_clock_changes();
// The modem's progress is reported from now on.
void report_modem_progress();
// A thread waits for the channel's end and then ends the process at once,
// saying on standard error when the modem clock was left unset.
void stop_when_the_window_goes();

// Our status when the window asked us to stop.
constexpr int stopped_status = 3;

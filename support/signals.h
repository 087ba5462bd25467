#pragma once
#include <pthread.h>

namespace quodlet {

// Installs handler for signal so that it stays installed after each delivery.
void signal_no_reset(int signal, void (*handler)(int));

// Starts body(argument) on a POSIX thread that takes no signal, so that the
// tick's and the caller's alarms reach the thread that waits for them; a
// detached one is never joined. False when no thread could be made. POSIX
// threads: std::thread would bring the C++ library's error categories and
// their start-up into every run, plain ones too.
bool start_quiet_thread(pthread_t *thread, void *(*body)(void *), void *argument, bool detached = false);

} // namespace quodlet

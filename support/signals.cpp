#include "support/signals.h"
#include "support/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace quodlet {
namespace {

// The C library sets SA_RESTORER on every handler it installs and reads it
// back; it says nothing about how the handler was meant to run.
constexpr int restorer_flag = 0x04000000; // SA_RESTORER on Linux

} // namespace

void signal_no_reset(int signal, void (*handler)(int)) {
    // No SA_RESETHAND: the handler must survive every tick, not just the first.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;

    struct sigaction previous {};
    int result;
    do {
        result = sigaction(signal, &action, &previous);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        perror("sigaction");
        exit(1);
    }
    const int flags = previous.sa_flags & ~restorer_flag;
    if (flags != 0 && flags != SA_RESTART)
        log_msg(7, "signal_no_reset: signal %d had flags %x", signal, static_cast<unsigned>(flags));
}

bool start_quiet_thread(pthread_t *thread, void *(*body)(void *), void *argument, bool detached) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    if (detached)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    bool started = pthread_create(thread, &attributes, body, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

} // namespace quodlet

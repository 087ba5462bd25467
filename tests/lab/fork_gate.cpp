#include "tests/lab/fork_gate.h"

#include <pthread.h>

namespace lab {
namespace {

// Plain pthread objects, so that a child can start them afresh: the copies
// it inherits may be locked by a thread it does not have.
pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_changed = PTHREAD_COND_INITIALIZER;
int busy_threads = 0;
bool forking = false;
pthread_once_t gate_installed = PTHREAD_ONCE_INIT;

// Before a fork: wait until no lab thread is busy, and keep them idle.
void before_fork() {
    pthread_mutex_lock(&gate_lock);
    while (forking || busy_threads > 0)
        pthread_cond_wait(&gate_changed, &gate_lock);
    forking = true;
    pthread_mutex_unlock(&gate_lock);
}

void after_fork_in_parent() {
    pthread_mutex_lock(&gate_lock);
    forking = false;
    pthread_cond_broadcast(&gate_changed);
    pthread_mutex_unlock(&gate_lock);
}

// The child has none of the lab threads.
void after_fork_in_child() {
    gate_lock = PTHREAD_MUTEX_INITIALIZER;
    gate_changed = PTHREAD_COND_INITIALIZER;
    busy_threads = 0;
    forking = false;
}

void install_gate() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

} // namespace

void fork_gate_busy() {
    pthread_once(&gate_installed, install_gate);
    pthread_mutex_lock(&gate_lock);
    while (forking)
        pthread_cond_wait(&gate_changed, &gate_lock);
    ++busy_threads;
    pthread_mutex_unlock(&gate_lock);
}

void fork_gate_idle() {
    pthread_mutex_lock(&gate_lock);
    --busy_threads;
    pthread_cond_broadcast(&gate_changed);
    pthread_mutex_unlock(&gate_lock);
}

} // namespace lab

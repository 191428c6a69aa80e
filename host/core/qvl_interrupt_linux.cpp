// Interrupts on Linux: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// thread of their own with sigwait, so the clean-up runs as ordinary code (locks, stdio) rather
// than inside a signal handler.
#include "core/qvl_interrupt.hpp"

#include <csignal>
#include <thread>

#include <pthread.h>

namespace qvl {

void catch_interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Every thread started from here on inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::jthread waiter([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
            end_interrupted(128 + signal, name);
        }
    });
    // It waits until the process ends; nothing joins it.
    waiter.detach();
}

} // namespace qvl

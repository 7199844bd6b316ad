#include "run/interrupt.hpp"

#include <signal.h>

namespace pak::tools {
namespace {

extern "C" void remember_interrupt(int signal_number) {
    interrupt_signal_received.store(signal_number, std::memory_order_relaxed);
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action = {};
    action.sa_handler = remember_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep every write whole; the reset hands the
    // second signal to the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace pak::tools

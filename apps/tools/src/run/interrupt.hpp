// SIGINT and SIGTERM, taken as a request to stop at the next safe point.
#pragma once

#include <atomic>
#include <csignal>

#include "run/error.hpp"

namespace pak::tools {

// SIGINT and SIGTERM ask a bake to stop at its next safe point instead of
// ending the process where it stands: between entries of a phase, between
// phases, and never inside the release switch. The flag lives in this header
// so that every step can look at it without linking the handlers.
inline std::atomic<int> interrupt_signal_received{0};

// The signal that asked the run to stop, or 0.
inline int interrupt_signal() { return interrupt_signal_received.load(std::memory_order_relaxed); }

// A safe point between two steps: the interruption as the step's error.
inline ToolResult<void> stop_if_interrupted() {
    if (interrupt_signal() != 0) return std::unexpected(ToolError::interrupted());
    return {};
}

// Catches SIGINT and SIGTERM once: a second one ends the process at once,
// for a person who does not want to wait for the safe point.
void install_interrupt_handlers();

}  // namespace pak::tools

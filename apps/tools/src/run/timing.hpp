// The time of each phase of a run, logged and tallied.
#pragma once

#include <chrono>
#include <string_view>

#include "run/progress.hpp"

namespace pak::tools {

// Where a run's time goes, for benchmarks: one info record per phase,
// "phase <name> took <ms> ms", under the logger "pak_slice::timing" (shown
// with PAK_SLICE_LOG=pak_slice::timing=info; hidden by default).
bool timing_enabled();
void log_phase(std::string_view name, std::chrono::steady_clock::duration elapsed);

// Logs the time from its construction to its destruction as one phase.
class PhaseTimer {
public:
    explicit PhaseTimer(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {
        progress::begin_phase(name, 0);
    }
    ~PhaseTimer() { log_phase(name_, std::chrono::steady_clock::now() - start_); }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    std::string_view name_;
    std::chrono::steady_clock::time_point start_;
};

// Runs `step` as one timed phase and returns what it returns.
template <class Step>
auto timed(std::string_view name, Step&& step) {
    PhaseTimer timer(name);
    return step();
}

}  // namespace pak::tools

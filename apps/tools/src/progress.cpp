#include "progress.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>

namespace pak::tools::progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

struct State {
    // Whether a line is shown at all: counting from several threads into
    // one cache line costs more than a read-only flag.
    std::atomic<bool> shown{false};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> total{0};
    std::mutex mutex;  // guards the fields below
    std::condition_variable stopping;
    bool stopped = false;
    std::string phase = "starting";
    Clock::time_point phase_start = Clock::now();
    std::thread reporter;
};

State& state() {
    static State instance;
    return instance;
}

void write_to_terminal(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0) return;  // a progress line is not worth an error
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Holds the state's mutex.
std::string line(State& current) {
    const std::uint64_t done = current.done.load(std::memory_order_relaxed);
    const std::uint64_t total = current.total.load(std::memory_order_relaxed);
    const double megabytes = static_cast<double>(current.bytes.load(std::memory_order_relaxed)) / 1e6;
    const double seconds = std::chrono::duration<double>(Clock::now() - current.phase_start).count();
    const double rate = seconds > 0 ? megabytes / seconds : 0;
    if (total == 0) return fmt::format("{}{}...", CLEAR_LINE, current.phase);
    return fmt::format("{}{}: {} of {} entries, {:.1f} MB, {:.1f} MB/s", CLEAR_LINE, current.phase, done, total,
                       megabytes, rate);
}

void report(State& current) {
    std::unique_lock lock(current.mutex);
    while (!current.stopped) {
        write_to_terminal(line(current));
        current.stopping.wait_for(lock, REDRAW_INTERVAL);
    }
}

}  // namespace

void start_if_terminal() {
    if (::isatty(STDERR_FILENO) != 1) return;
    State& current = state();
    current.shown.store(true, std::memory_order_relaxed);
    current.reporter = std::thread(report, std::ref(current));
}

void begin_phase(std::string_view name, std::uint64_t total) {
    State& current = state();
    const std::lock_guard lock(current.mutex);
    current.phase = name;
    current.phase_start = Clock::now();
    current.done.store(0, std::memory_order_relaxed);
    current.bytes.store(0, std::memory_order_relaxed);
    current.total.store(total, std::memory_order_relaxed);
}

void advance(std::uint64_t entries, std::uint64_t bytes) {
    State& current = state();
    if (!current.shown.load(std::memory_order_relaxed)) return;
    current.done.fetch_add(entries, std::memory_order_relaxed);
    current.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void stop() {
    State& current = state();
    if (!current.reporter.joinable()) return;
    {
        const std::lock_guard lock(current.mutex);
        current.stopped = true;
    }
    current.stopping.notify_all();
    current.reporter.join();
    write_to_terminal(CLEAR_LINE);
}

}  // namespace pak::tools::progress

/*
 * Draws a progress line on standard error from a background thread. begin_step resets the counters
 * and starts the thread if show_if_terminal has found a terminal; clear stops it and erases the
 * line. The mutex guards the step's text, start time and stop flag, which redraw reads, while the
 * counters are relaxed atomics.
 */
#include "common/progress_line.hpp"

#include <unistd.h>

namespace pak {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

void write_to_terminal(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0) return;  // a progress line is not worth an error
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void ProgressLine::show_if_terminal() {
    if (::isatty(STDERR_FILENO) == 1) shown_.store(true, std::memory_order_relaxed);
}

void ProgressLine::begin_step(std::string_view step, std::uint64_t total) {
    {
        const std::lock_guard lock(mutex_);
        step_ = step;
        step_start_ = Clock::now();
        done_.store(0, std::memory_order_relaxed);
        bytes_.store(0, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
        stopped_ = false;
    }
    // A running thread is kept for the next step; after clear has joined it, a new one starts.
    if (shown_.load(std::memory_order_relaxed) && !redrawer_.joinable()) redrawer_ = std::thread([this] { redraw(); });
}

void ProgressLine::clear() {
    if (!redrawer_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so the change can't fall between redraw's test of the flag and its
        // wait, which would lose the notification.
        stopped_ = true;
    }
    stopping_.notify_all();
    redrawer_.join();
    // Erasing comes after the join, or a last redraw could bring the line back.
    write_to_terminal(CLEAR_LINE);
}

void ProgressLine::redraw() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        const ProgressSnapshot snapshot{
            .step = step_,
            .done = done_.load(std::memory_order_relaxed),
            .total = total_.load(std::memory_order_relaxed),
            .bytes = bytes_.load(std::memory_order_relaxed),
            .seconds = std::chrono::duration<double>(Clock::now() - step_start_).count(),
        };
        write_to_terminal(std::string(CLEAR_LINE) + format_(snapshot));
        // The wait releases the mutex, letting begin_step and clear in between redraws.
        stopping_.wait_for(lock, REDRAW_INTERVAL);
    }
}

}  // namespace pak

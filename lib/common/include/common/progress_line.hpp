#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pak {

// How far a step is, as a progress line shows it.
struct ProgressSnapshot {
    std::string_view step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 when the step has no count of its own
    std::uint64_t bytes = 0;
    double seconds = 0;  // since the step began
};

// One line on standard error for a person watching a long run: the step and
// how far it is, redrawn in place at most ten times a second by a thread of
// its own while a step runs. Shown only once show_if_terminal() found
// standard error to be a terminal, so that scripts see exactly the usual
// output; until then every call only counts.
class ProgressLine {
public:
    // The text of the line for a snapshot, without the erasing in front.
    using Format = std::function<std::string(const ProgressSnapshot&)>;

    explicit ProgressLine(Format format) : format_(std::move(format)) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Shows the line from the next step on when standard error is a terminal.
    void show_if_terminal();

    // A new step of `total` items, named `step`: counting starts again, and
    // a shown line is drawn.
    void begin_step(std::string_view step, std::uint64_t total);

    // `items` more done, holding `bytes` bytes. Callable from any thread.
    void advance(std::uint64_t items, std::uint64_t bytes) {
        if (!shown_.load(std::memory_order_relaxed)) return;
        done_.fetch_add(items, std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }

    // Stops the redrawing and erases the line, before a summary, a report or
    // an error is printed; a later step draws it again.
    void clear();

private:
    using Clock = std::chrono::steady_clock;

    void redraw();

    const Format format_;
    // Whether a line is shown at all: counting from several threads into
    // one cache line costs more than a read-only flag.
    std::atomic<bool> shown_{false};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> total_{0};
    std::mutex mutex_;  // guards the fields below
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::string step_;
    Clock::time_point step_start_ = Clock::now();
    std::thread redrawer_;
};

}  // namespace pak

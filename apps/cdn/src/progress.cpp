#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

namespace pak::cdn {
namespace {

constexpr std::chrono::milliseconds DRAW_INTERVAL{100};

}  // namespace

Progress::Progress(std::string command) : enabled_(::isatty(STDERR_FILENO) == 1), command_(std::move(command)) {}

Progress::~Progress() { clear(); }

void Progress::start(std::string what, std::uint64_t total) {
    if (!enabled_) return;
    {
        const std::lock_guard lock(mutex_);
        what_ = std::move(what);
        total_ = total;
        done_ = 0;
        bytes_ = 0;
        started_ = std::chrono::steady_clock::now();
    }
    draw(true);
}

void Progress::advance(std::uint64_t items, std::uint64_t bytes) {
    if (!enabled_) return;
    done_.fetch_add(items, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    draw(false);
}

void Progress::clear() {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    if (!drawn_) return;
    // Carriage return, then erase to the end of the line.
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void Progress::draw(bool force) {
    // A thread that finds the line being drawn skips its update.
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_draw_ < DRAW_INTERVAL) return;
    last_draw_ = now;
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    // The form of the bake's progress line: "<phase>: <done> of <total> ..., <MB> MB".
    std::string line = fmt::format("\r\x1b[K{} {}: {} of {}", command_, what_, done_.load(std::memory_order_relaxed), total_);
    if (bytes > 0) {
        line += fmt::format(", {:.1f} MB", static_cast<double>(bytes) / 1e6);
        const double seconds = std::chrono::duration<double>(now - started_).count();
        if (seconds >= 1.0) line += fmt::format(" at {:.1f} MB/s", static_cast<double>(bytes) / 1e6 / seconds);
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace pak::cdn

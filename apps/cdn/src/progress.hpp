#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace pak::cdn {

// One line on standard error that shows how far a long step is, rewritten
// in place at most ten times a second. It is shown only when standard error
// is a terminal, and cleared before the report is printed.
class Progress {
public:
    // `command` starts the line ("verify").
    explicit Progress(std::string command);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a step of `total` items; `what` names them ("shards").
    void start(std::string what, std::uint64_t total);

    // Counts finished items; callable from any thread.
    void advance(std::uint64_t items, std::uint64_t bytes = 0);

    // Removes the line.
    void clear();

private:
    void draw(bool force);

    const bool enabled_;
    const std::string command_;
    std::mutex mutex_;
    std::string what_;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::chrono::steady_clock::time_point last_draw_{};
    std::chrono::steady_clock::time_point started_{};
    bool drawn_ = false;
};

}  // namespace pak::cdn

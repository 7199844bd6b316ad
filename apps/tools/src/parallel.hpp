#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "error.hpp"

namespace pak::tools {

// Two threads keep the file system busier than one: creating files and links
// is almost all kernel time, and a second thread overlaps it.
inline constexpr unsigned WRITER_THREADS = 2;

// Runs task(i) for every i in [0, count), handing indices out in ascending
// order to `threads` threads. Once a task fails no larger index is started,
// and the error returned is that of the smallest failing index: the one a
// plain loop would have met first (tasks already running may still finish).
template <class Task>
ToolResult<void> run_in_order(std::size_t count, Task&& task, unsigned threads = WRITER_THREADS) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};
    std::mutex failure_mutex;
    std::optional<ToolError> failure;

    auto work = [&] {
        for (;;) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= first_failure.load(std::memory_order_acquire)) return;
            ToolResult<void> done = task(index);
            if (done) continue;
            const std::lock_guard lock(failure_mutex);
            if (index < first_failure.load(std::memory_order_relaxed)) {
                failure = std::move(done.error());
                first_failure.store(index, std::memory_order_release);
            }
        }
    };

    const unsigned helpers = count < 2 ? 0 : std::max(1u, threads) - 1;
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) pool.emplace_back(work);
    work();
    pool.clear();  // joins

    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace pak::tools

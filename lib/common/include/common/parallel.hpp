#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pak {

// Runs work() on the calling thread and on threads - 1 helper threads at
// once, and returns when every one has ended. A helper the system refuses to
// start leaves its share to the others; an exception that leaves work() is
// thrown again on the calling thread once all have ended (the first one, if
// several threads throw).
template <class Work>
void run_on_threads(unsigned threads, Work&& work) {
    std::mutex thrown_mutex;
    std::exception_ptr thrown;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            // Leaving a thread's function with an exception would terminate the process.
            const std::lock_guard lock(thrown_mutex);
            if (!thrown) thrown = std::current_exception();
        }
    };
    // std::thread, not std::jthread: the libc++ of the fuzzing build has no jthread.
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned helper = 1; helper < threads; ++helper) pool.emplace_back(guarded);
    } catch (const std::exception&) {
        // No thread or no room for one: fewer threads do the same work.
    }
    guarded();
    for (std::thread& thread : pool) thread.join();
    if (thrown) std::rethrow_exception(thrown);
}

// Runs task(i) for every i in [0, count), handing the indices out in
// ascending order to up to `threads` threads, and no more threads than
// indices.
template <class Task>
void for_each_index(std::size_t count, unsigned threads, Task&& task) {
    std::atomic<std::size_t> next{0};
    const auto used = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
    run_on_threads(used, [&] {
        for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(index);
    });
}

}  // namespace pak

/*
 * Runs callbacks on several threads and checks that each index is visited once, that the thread
 * count stays within its bound, and that a helper's exception reaches the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/parallel.hpp"

namespace pak {
namespace {

TEST(ForEachIndex, RunsEveryIndexOnceOnNoMoreThreadsThanIndices) {
    struct Case {
        std::size_t count;
        unsigned threads;
        std::size_t most_threads;
    };
    // Zero threads still has to run all three indices, on the caller alone.
    for (const Case& test : std::vector<Case>{{0, 4, 1}, {1, 4, 1}, {3, 0, 1}, {100, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << test.count << " indices on " << test.threads << " threads");
        std::vector<std::atomic<int>> runs(test.count);
        std::mutex mutex;
        // Seeded with the caller, so a row whose bound is 1 passes only if no other thread ran a
        // callback.
        std::set<std::thread::id> threads{std::this_thread::get_id()};
        for_each_index(test.count, test.threads, [&](std::size_t index) {
            runs[index].fetch_add(1);
            // The counters are atomic, but the set is not and needs the lock.
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
        EXPECT_LE(threads.size(), test.most_threads);
    }
}

TEST(RunOnThreads, AnExceptionOfAHelperIsThrownOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    EXPECT_THROW(run_on_threads(2,
                                [&] {
                                    // The caller itself never throws, so the expected exception
                                    // can only have come from the helper.
                                    if (std::this_thread::get_id() != caller) throw std::runtime_error("helper");
                                }),
                 std::runtime_error);
}

}  // namespace
}  // namespace pak

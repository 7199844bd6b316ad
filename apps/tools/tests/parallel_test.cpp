#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "run/threads.hpp"

namespace pak::tools {
namespace {

// Three lanes of uneven length, run by two threads: the error is the
// smallest failing index's, and every index below it has run.
TEST(RunLanesInOrder, TheSmallestFailingIndexIsReportedWhateverTheLanes) {
    const std::vector<Lane> lanes = {{0, 700}, {700, 710}, {710, 1000}};
    // The sets are ordered, so {999, 720} has 720 as its first element. Those two share the last
    // lane, while {5, 705} fails in two different lanes.
    const std::vector<std::set<std::size_t>> failing = {{}, {705}, {5, 705}, {999, 720}, {0}};
    for (const auto& fails : failing) {
        SCOPED_TRACE(fails.empty() ? "none fail" : std::to_string(*fails.begin()));
        std::vector<std::atomic<bool>> ran(1000);
        auto result = run_lanes_in_order(
            lanes.size(), [&](std::size_t lane) { return lanes[lane]; },
            [&](std::size_t index) -> ToolResult<void> {
                ran[index] = true;
                if (fails.contains(index)) return std::unexpected(ToolError::validation(std::to_string(index)));
                return {};
            },
            2);
        // With no failure `first` is 1000, so the loop below demands that every index ran.
        const std::size_t first = fails.empty() ? ran.size() : *fails.begin();
        const std::string expected = fails.empty() ? "" : ToolError::validation(std::to_string(first)).debug();
        EXPECT_EQ(result ? "" : result.error().debug(), expected);
        for (std::size_t index = 0; index < first; ++index) ASSERT_TRUE(ran[index]) << index;
    }
}

}  // namespace
TEST(RunSideBySide, RunsBothTasksOnOneThreadOrTwo) {
    for (const unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        // Atomic because the two tasks may run on different threads.
        std::atomic<int> first{0};
        std::atomic<int> second{0};
        run_side_by_side([&] { ++first; }, [&] { ++second; }, threads);
        EXPECT_EQ(first.load(), 1);
        EXPECT_EQ(second.load(), 1);
    }
}

}  // namespace pak::tools

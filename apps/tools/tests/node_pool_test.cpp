#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/node_pool.hpp"

namespace pak::tools {
namespace {

bool is_aligned(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

TEST(NodePool, BlocksAreDistinctAlignedAndTakenAgainOnceGivenBack) {
    // Enough blocks of each size to span several chunks.
    for (const std::size_t size : {std::size_t{8}, std::size_t{152}, std::size_t{400}}) {
        SCOPED_TRACE(size);
        std::vector<void*> blocks;
        for (int n = 0; n < 30'000; ++n) {
            void* block = node_pool::take(size, alignof(std::max_align_t));
            ASSERT_TRUE(is_aligned(block, alignof(std::max_align_t)));
            // Writes the full requested size, so every byte of the block has to be usable.
            std::fill_n(static_cast<char*>(block), size, static_cast<char>(n));
            blocks.push_back(block);
        }
        std::vector<void*> sorted = blocks;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t n = 1; n < sorted.size(); ++n) {
            // Once sorted by address, neighbours at least `size` bytes apart cannot overlap, which
            // also rules out a block handed out twice.
            ASSERT_GE(static_cast<char*>(sorted[n]) - static_cast<char*>(sorted[n - 1]), static_cast<long>(size));
        }
        // Given back on another thread, which then ends: this thread takes
        // them all again, at the latest once its current chunk is used up.
        std::thread([&] {
            for (void* block : blocks) node_pool::give_back(block, size, alignof(std::max_align_t));
        }).join();
        const std::set<void*> given(blocks.begin(), blocks.end());
        std::size_t reused = 0;
        std::vector<void*> again;
        // Blocks left in the current chunk may come first, so the loop allows for 2 MiB of them:
        // for size 400 that is 5242 + 1 extra takes.
        const std::size_t chunk_blocks = (std::size_t{2} << 20) / size + 1;
        for (std::size_t n = 0; n < blocks.size() + chunk_blocks; ++n) {
            again.push_back(node_pool::take(size, alignof(std::max_align_t)));
            // Nothing is given back inside this loop, so a block should be counted once at most.
            reused += given.count(again.back());
        }
        EXPECT_EQ(reused, blocks.size());
        for (void* block : again) node_pool::give_back(block, size, alignof(std::max_align_t));
    }
}

TEST(NodePool, MapsBuiltOnSeveralThreadsStayWhole) {
    using Map = std::map<std::string, std::uint64_t, std::less<>,
                         NodePoolAllocator<std::pair<const std::string, std::uint64_t>>>;
    std::vector<Map> maps(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < maps.size(); ++t) {
        threads.emplace_back([&, t] {
            // Each thread touches only its own map, and the vector is not resized meanwhile. The
            // prefix keeps keys of different maps apart.
            for (std::uint64_t n = 0; n < 20'000; ++n) maps[t].emplace(std::to_string(t) + ":" + std::to_string(n), n);
        });
    }
    for (auto& thread : threads) thread.join();
    Map merged;
    // merge relinks nodes without copying them, so clear() below releases, on this thread, nodes
    // taken on threads that have ended.
    for (Map& map : maps) merged.merge(map);
    ASSERT_EQ(merged.size(), 80'000u);
    for (std::uint64_t n = 0; n < 20'000; n += 997) EXPECT_EQ(merged.at("3:" + std::to_string(n)), n);
    merged.clear();
}

}  // namespace
}  // namespace pak::tools

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "input/entry_arena.hpp"

namespace pak::tools {
namespace {

// Sizes across the small, growing mappings and the large entries that get
// mappings of their own.
TEST(EntryArena, RoomsNeverOverlapAndOutliveAMove) {
    EntryArena arena;
    std::vector<std::span<std::uint8_t>> rooms;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t size = i % 500 == 7 ? (std::size_t{3} << 20) + i : (i * 7919) % 4000;
        const auto room = arena.allocate(size);
        ASSERT_EQ(room.size(), size);
        std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(i));
        rooms.push_back(room);
    }
    const EntryArena moved = std::move(arena);
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        const auto expected = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(std::all_of(rooms[i].begin(), rooms[i].end(), [&](std::uint8_t b) { return b == expected; }))
            << i;
    }
}

TEST(EntryArena, TheUnusedEndOfTheLastRoomIsGivenBack) {
    EntryArena arena;
    const auto first = arena.allocate(100);
    arena.keep_front(first, 10);
    EXPECT_EQ(arena.allocate(5).data(), first.data() + 10);
    // Only the room allocated last can shrink.
    arena.keep_front(first, 1);
    EXPECT_EQ(arena.allocate(1).data(), first.data() + 15);
    EXPECT_TRUE(arena.allocate(0).empty());
}

}  // namespace
}  // namespace pak::tools

// Large mappings that hold the bytes of many bundle entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pak::tools {

// Memory for the bytes of many bundle entries, handed out from a few large
// mappings instead of one heap allocation per entry: a retail install has
// about a million entries, and allocating, faulting in and freeing them one
// by one costs more than reading them. Everything is given back at once when
// the arena ends. Not safe to share between threads; give each reader its own.
class EntryArena {
public:
    EntryArena() = default;
    EntryArena(EntryArena&& other) noexcept;
    EntryArena& operator=(EntryArena&& other) noexcept;
    EntryArena(const EntryArena&) = delete;
    EntryArena& operator=(const EntryArena&) = delete;
    ~EntryArena();

    // Room for `size` bytes; throws std::bad_alloc when the system has no
    // memory left, as a heap allocation would.
    std::span<std::uint8_t> allocate(std::size_t size);
    // Gives back the end of the room allocated last that its content did not fill.
    void keep_front(std::span<std::uint8_t> last, std::size_t used);

    // How many mappings the arena has made: unchanged between two calls, all
    // rooms handed out in between lie one after another in the current mapping.
    std::size_t mapping_count() const { return mappings_.size(); }
    // Gives back every room of the current mapping from `position` on, for the
    // rooms after it; false (and nothing given back) when `position` does
    // not lie among the current mapping's rooms.
    bool give_back_from(const std::uint8_t* position);
    // Whether `position` lies among the current mapping's rooms (or at their end).
    bool holds_in_current(const std::uint8_t* position) const {
        return current_ != nullptr && position >= current_ && position <= current_ + current_used_;
    }

private:
    struct Mapping {
        std::uint8_t* data;
        std::size_t size;
    };

    Mapping map(std::size_t size);
    void release_all();

    std::vector<Mapping> mappings_;
    // The mapping allocations are carved from, and how much of it is used.
    std::uint8_t* current_ = nullptr;
    std::size_t current_size_ = 0;
    std::size_t current_used_ = 0;
    // The size of the next mapping: small for small bundles, growing.
    std::size_t next_size_ = 0;
};

}  // namespace pak::tools

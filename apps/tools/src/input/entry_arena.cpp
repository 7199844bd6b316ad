#include "input/entry_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

#include "common/file_io.hpp"

namespace pak::tools {
namespace {

constexpr std::size_t FIRST_MAPPING = std::size_t{2} << 20;
constexpr std::size_t LARGEST_MAPPING = std::size_t{64} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

EntryArena::EntryArena(EntryArena&& other) noexcept
    : mappings_(std::move(other.mappings_)),
      current_(std::exchange(other.current_, nullptr)),
      current_size_(std::exchange(other.current_size_, 0)),
      current_used_(std::exchange(other.current_used_, 0)),
      next_size_(std::exchange(other.next_size_, 0)) {
    other.mappings_.clear();
}

EntryArena& EntryArena::operator=(EntryArena&& other) noexcept {
    if (this != &other) {
        release_all();
        mappings_ = std::move(other.mappings_);
        other.mappings_.clear();
        current_ = std::exchange(other.current_, nullptr);
        current_size_ = std::exchange(other.current_size_, 0);
        current_used_ = std::exchange(other.current_used_, 0);
        next_size_ = std::exchange(other.next_size_, 0);
    }
    return *this;
}

EntryArena::~EntryArena() { release_all(); }

void EntryArena::release_all() {
    for (const Mapping& mapping : mappings_) ::munmap(mapping.data, mapping.size);
    mappings_.clear();
    current_ = nullptr;
    current_size_ = current_used_ = 0;
}

EntryArena::Mapping EntryArena::map(std::size_t size) {
    mappings_.reserve(mappings_.size() + 1);  // may throw before anything is mapped
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) throw std::bad_alloc();
    const Mapping mapping{static_cast<std::uint8_t*>(address), size};
    mappings_.push_back(mapping);
    return mapping;
}

std::span<std::uint8_t> EntryArena::allocate(std::size_t size) {
    if (size == 0) return {};
    if (current_size_ - current_used_ >= size) {
        const std::span<std::uint8_t> room(current_ + current_used_, size);
        current_used_ += size;
        return room;
    }
    next_size_ = next_size_ == 0 ? FIRST_MAPPING : std::min(next_size_ * 2, LARGEST_MAPPING);
    if (size > next_size_ / 4) {
        // A large entry gets a mapping of its own, so the room left in the
        // current one stays in use.
        return {map(round_up(size, page_size())).data, size};
    }
    // No huge-page hint: the entries' bytes are written once, and on the
    // virtual machines this runs on, memory the host has taken back costs
    // about four times as much to fault in as huge pages as it does as
    // small ones (a fresh bake's reading took 2.3 s with the hint, 0.7 s without).
    const Mapping mapping = map(next_size_);
    current_ = mapping.data;
    current_size_ = mapping.size;
    current_used_ = size;
    return {current_, size};
}

void EntryArena::keep_front(std::span<std::uint8_t> last, std::size_t used) {
    if (used >= last.size()) return;
    // Only the room carved last from the current mapping can be given back.
    if (last.data() + last.size() == current_ + current_used_) current_used_ -= last.size() - used;
}

bool EntryArena::give_back_from(const std::uint8_t* position) {
    if (!holds_in_current(position)) return false;
    current_used_ = static_cast<std::size_t>(position - current_);
    return true;
}

}  // namespace pak::tools

// The bytes the bundle may hold at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace pak::tools {

// How many bytes the bundle may hold at once. Every input entry is weighed
// against it before its bytes are allocated, so that no input, however many
// entries it has or however far they expand, can take the machine's memory.
// Inputs read on several threads share one budget.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

    // The default budget of this process (default_memory_budget of its
    // physical memory and its address-space limit).
    static MemoryBudget for_this_process();

    std::uint64_t limit() const { return limit_; }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

    // Takes `size` bytes from the budget; false, taking nothing, when they
    // do not fit in what is left.
    bool reserve(std::uint64_t size);
    // Gives back bytes reserved earlier.
    void release(std::uint64_t size);

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

// 80 % of the physical memory, or of the address-space limit when one is set
// and smaller. The rest is for everything else a run keeps: hashes, records,
// buffers, the program itself.
std::uint64_t default_memory_budget(std::uint64_t physical_memory, std::optional<std::uint64_t> address_space_limit);

}  // namespace pak::tools

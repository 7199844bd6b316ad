#include "input/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pak::tools {
namespace {

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;  // unknown: only the address-space limit counts
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t four_fifths(std::uint64_t bytes) { return bytes / 5 * 4; }

}  // namespace

MemoryBudget MemoryBudget::for_this_process() {
    return MemoryBudget(default_memory_budget(physical_memory(), address_space_limit()));
}

bool MemoryBudget::reserve(std::uint64_t size) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        if (size > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::release(std::uint64_t size) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    while (!held_.compare_exchange_weak(held, held - std::min(size, held), std::memory_order_relaxed)) {
    }
}

std::uint64_t default_memory_budget(std::uint64_t physical_memory, std::optional<std::uint64_t> address_space_limit) {
    const std::uint64_t physical = four_fifths(physical_memory);
    if (!address_space_limit) return physical;
    return std::min(physical, four_fifths(*address_space_limit));
}

}  // namespace pak::tools

/*
 * Advises the kernel to use huge pages for the part of a buffer that covers whole ones, and does
 * nothing where MADV_HUGEPAGE is undefined.
 */
#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace pak {

void advise_huge_pages(const void* data, std::size_t size, std::size_t smallest) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = HUGE_PAGE_SIZE;
    if (data == nullptr || size < smallest) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start rounds up and the end down, keeping the advice inside the buffer; the masks need a
    // power of two.
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (start + size) & ~(HUGE_PAGE - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
    (void)smallest;
#endif
}

}  // namespace pak

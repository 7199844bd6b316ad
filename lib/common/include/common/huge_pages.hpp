#pragma once

#include <cstddef>
#include <vector>

namespace pak {

// The size of the huge pages asked for, in bytes.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages, so that writing them first faults once per 2 MiB rather
// than once per 4 KiB page, and walking them later misses the TLB less.
// Where the machine is virtual a fault is dear, and a large table of a
// million entries takes thousands. Only a hint: memory a kernel does not
// back with huge pages works the same, just slower. Ranges below `smallest`
// bytes are left alone: by default two huge pages, below which a heap block
// shares its pages with others.
void advise_huge_pages(const void* data, std::size_t size, std::size_t smallest = 2 * HUGE_PAGE_SIZE);

// Reserves room for `count` elements and asks for huge pages under it before
// anything new is written there.
template <class T>
void reserve_on_huge_pages(std::vector<T>& vector, std::size_t count) {
    vector.reserve(count);
    advise_huge_pages(vector.data(), vector.capacity() * sizeof(T));
}

}  // namespace pak

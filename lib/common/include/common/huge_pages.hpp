#pragma once

#include <cstddef>
#include <vector>

namespace pak {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages, so that writing them first faults once per 2 MiB rather
// than once per 4 KiB page, and walking them later misses the TLB less.
// Where the machine is virtual a fault is dear, and a large table of a
// million entries takes thousands. Only a hint: memory a kernel does not
// back with huge pages works the same, just slower. Ranges below two huge
// pages are left alone.
void advise_huge_pages(const void* data, std::size_t size);

// Reserves room for `count` elements and asks for huge pages under it before
// anything new is written there.
template <class T>
void reserve_on_huge_pages(std::vector<T>& vector, std::size_t count) {
    vector.reserve(count);
    advise_huge_pages(vector.data(), vector.capacity() * sizeof(T));
}

}  // namespace pak

// The pool the nodes of the bundle's map come from.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

// AddressSanitizer is on (GCC says so one way, clang another).
#if defined(__SANITIZE_ADDRESS__)
#define PAK_NODE_POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAK_NODE_POOL_UNDER_ASAN 1
#endif
#endif

namespace pak::tools {

// Where the nodes of the bundle's map come from: chunks of 2 MiB, one free
// list per node size and thread. A million nodes taken from malloc one by
// one are scattered among everything else the heap holds, and each costs a
// lock-free but shared allocation. Chunks are kept for the
// process's life: a node given back is used again by the next one taken on
// that thread, so what the pool holds never exceeds the most nodes alive.
namespace node_pool {

// A block of at least `size` bytes aligned to `alignment`, from the calling
// thread's pool for that size.
void* take(std::size_t size, std::size_t alignment);
// Returns a block taken with the same size and alignment, on any thread.
void give_back(void* block, std::size_t size, std::size_t alignment) noexcept;

}  // namespace node_pool

// An allocator for node containers (std::map, std::set): single objects come
// from the node pool (which passes sizes and alignments it does not pool to
// operator new), anything else from the standard allocator. Under
// AddressSanitizer everything comes from the standard allocator, so that
// the sanitizer still sees every node.
template <class T>
struct NodePoolAllocator {
    using value_type = T;

    NodePoolAllocator() = default;
    template <class U>
    NodePoolAllocator(const NodePoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (!pooled(count)) return std::allocator<T>().allocate(count);
        return static_cast<T*>(node_pool::take(sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (!pooled(count)) return std::allocator<T>().deallocate(block, count);
        node_pool::give_back(block, sizeof(T), alignof(T));
    }

    template <class U>
    friend bool operator==(const NodePoolAllocator&, const NodePoolAllocator<U>&) noexcept {
        return true;
    }

private:
    static constexpr bool pooled(std::size_t count) {
#if defined(PAK_NODE_POOL_UNDER_ASAN)
        (void)count;
        return false;
#else
        return count == 1;
#endif
    }
};

}  // namespace pak::tools

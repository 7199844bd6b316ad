#include "input/node_pool.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/huge_pages.hpp"

namespace pak::tools::node_pool {
namespace {

constexpr std::size_t CHUNK_SIZE = HUGE_PAGE_SIZE;
constexpr std::size_t GRANULE = alignof(std::max_align_t);
constexpr std::size_t SIZE_CLASSES = 32;  // blocks of up to 31 granules (496 bytes)

struct FreeBlock {
    FreeBlock* next;
};

using FreeLists = std::array<FreeBlock*, SIZE_CLASSES>;

std::size_t size_class(std::size_t size) { return (size + GRANULE - 1) / GRANULE; }
bool is_pooled(std::size_t size, std::size_t alignment) {
    return size != 0 && size_class(size) < SIZE_CLASSES && alignment <= GRANULE;
}

// What threads that ended gave back, for the threads still taking. Chunks
// are never freed: the list of them keeps them reachable for leak checkers.
struct Shared {
    std::mutex mutex;
    FreeLists free{};
    // The unused end of the chunk of the thread that ended last.
    std::byte* spare_next = nullptr;
    std::byte* spare_end = nullptr;
    std::vector<void*> chunks;
};
Shared& shared() {
    static Shared* instance = new Shared;  // never destroyed: nodes may outlive static destruction
    return *instance;
}

void push(FreeBlock*& list, void* block) { list = new (block) FreeBlock{list}; }

class ThreadPool {
public:
    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // What this thread holds goes to the threads that go on.
    ~ThreadPool();

    void* take(std::size_t size) {
        const std::size_t n = size_class(size);
        if (free_[n] == nullptr) refill(n);
        FreeBlock* block = free_[n];
        free_[n] = block->next;
        return block;
    }
    void give_back(void* block, std::size_t size) { push(free_[size_class(size)], block); }

private:
    // Carves one block from the current chunk; when that is used up, takes
    // over what ended threads left, or else starts a new chunk.
    void refill(std::size_t n) {
        const std::size_t bytes = n * GRANULE;
        if (static_cast<std::size_t>(end_ - next_) < bytes) {
            Shared& all = shared();
            {
                const std::lock_guard lock(all.mutex);
                if (all.free[n] != nullptr) {
                    free_[n] = std::exchange(all.free[n], nullptr);
                    return;
                }
            }
            new_chunk();
        }
        push(free_[n], next_);
        next_ += bytes;
    }

    void new_chunk() {
        Shared& all = shared();
        {
            const std::lock_guard lock(all.mutex);
            if (all.spare_end - all.spare_next >= static_cast<std::ptrdiff_t>(SIZE_CLASSES * GRANULE)) {
                next_ = std::exchange(all.spare_next, nullptr);
                end_ = std::exchange(all.spare_end, nullptr);
                return;
            }
        }
        // No huge-page hint, as for the entry arena: filling a re-bake's
        // bundle of a million nodes took 300 ms with it and 90 ms without,
        // on memory the host had taken back.
        void* chunk = std::aligned_alloc(CHUNK_SIZE, CHUNK_SIZE);
        if (chunk == nullptr) throw std::bad_alloc();
        {
            const std::lock_guard lock(all.mutex);
            all.chunks.push_back(chunk);
        }
        next_ = static_cast<std::byte*>(chunk);
        end_ = next_ + CHUNK_SIZE;
    }

    FreeLists free_{};
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
};

thread_local ThreadPool pool;
// Whether this thread's pool is gone: a node given back while the thread
// ends, after its pool, goes to the shared lists.
thread_local bool pool_ended = false;

ThreadPool::~ThreadPool() {
    pool_ended = true;
    Shared& all = shared();
    const std::lock_guard lock(all.mutex);
    for (std::size_t n = 0; n < SIZE_CLASSES; ++n) {
        while (FreeBlock* block = free_[n]) {
            free_[n] = block->next;
            push(all.free[n], block);
        }
    }
    if (end_ - next_ > all.spare_end - all.spare_next) {
        all.spare_next = next_;
        all.spare_end = end_;
    }
}

void* take_after_pool_ended(std::size_t size) {
    const std::size_t n = size_class(size);
    Shared& all = shared();
    const std::lock_guard lock(all.mutex);
    if (FreeBlock* block = all.free[n]) {
        all.free[n] = block->next;
        return block;
    }
    void* block = std::aligned_alloc(GRANULE, n * GRANULE);
    if (block == nullptr) throw std::bad_alloc();
    all.chunks.push_back(block);
    return block;
}

}  // namespace

void* take(std::size_t size, std::size_t alignment) {
    if (!is_pooled(size, alignment)) return ::operator new(size, std::align_val_t(alignment));
    if (pool_ended) return take_after_pool_ended(size);
    return pool.take(size);
}

void give_back(void* block, std::size_t size, std::size_t alignment) noexcept {
    if (!is_pooled(size, alignment)) return ::operator delete(block, std::align_val_t(alignment));
    if (!pool_ended) return pool.give_back(block, size);
    Shared& all = shared();
    const std::lock_guard lock(all.mutex);
    push(all.free[size_class(size)], block);
}

}  // namespace pak::tools::node_pool

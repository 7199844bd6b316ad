#pragma once

#include <memory>
#include <optional>
#include <span>

#include "common/file_io.hpp"

namespace pak {

// An entry to look up: a NUL-terminated name, alive until look_up returns,
// in the directory open at `directory_fd`.
struct EntryToLookUp {
    int directory_fd = -1;
    const char* name = nullptr;
};

// Looks up the kinds and sizes of many entries at once, links not followed,
// as status_at looks up one. A re-bake looks up close to a million shard
// files, and where system calls are dear (virtual machines) the call costs
// a third of each lstat; through an io_uring queue a batch costs one, and the
// queue's kernel workers make the look-ups side by side, also while some
// wait for the disk. A look-up that fails in the queue, or every one where
// the kernel refuses io_uring, is made again with lstat, so that the answers
// are exactly lstat's.
// Not safe to share between threads.
class EntryLookup {
public:
    // `workers`: the most look-ups the queue makes at one time.
    explicit EntryLookup(unsigned workers);
    ~EntryLookup();
    EntryLookup(const EntryLookup&) = delete;
    EntryLookup& operator=(const EntryLookup&) = delete;

    // One status per entry: Missing where there is no entry of the name,
    // none where it could not be looked up.
    void look_up(std::span<const EntryToLookUp> entries, std::span<std::optional<EntryStatus>> statuses);

    // Whether batches go through io_uring.
    bool batches() const { return ring_ != nullptr; }

private:
    struct Ring;
    // Looks up one batch through the queue; false where the queue failed,
    // and then it is not used again.
    bool look_up_batch(std::span<const EntryToLookUp> entries, std::span<std::optional<EntryStatus>> statuses);

    std::unique_ptr<Ring> ring_;
};

}  // namespace pak

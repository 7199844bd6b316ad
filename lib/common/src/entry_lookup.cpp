/*
 * Finds the kind and size of many directory entries at once, without following links. look_up cuts
 * the request into slices of up to 256 and look_up_batch sends each as statx requests through one
 * io_uring; what the ring cannot answer goes to lstat_entry, one call per entry. A null ring_
 * stands for no batching: the constructor leaves it null when the queue cannot be set up, and a
 * batch that does not fully come back makes it null for good.
 */
#include "common/entry_lookup.hpp"

#include "common/uring_batch.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace pak {
namespace {

// Queue depth, length of Ring::results and largest slice at once: a longer slice would run out of
// submission entries and write past the results.
constexpr unsigned BATCH = 256;
EntryStatus::Kind kind_of(unsigned mode) {
    if (S_ISREG(mode)) return EntryStatus::Kind::Regular;
    if (S_ISDIR(mode)) return EntryStatus::Kind::Directory;
    if (S_ISLNK(mode)) return EntryStatus::Kind::Link;
    return EntryStatus::Kind::Other;
}

// No value means the look-up itself failed; a missing entry is an answer of its own, with size 0.
std::optional<EntryStatus> lstat_entry(const EntryToLookUp& entry) {
    struct stat status {};
    if (::fstatat(entry.directory_fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryStatus{EntryStatus::Kind::Missing, 0};
        return std::nullopt;
    }
    return EntryStatus{kind_of(status.st_mode), static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace

struct EntryLookup::Ring {
    io_uring queue{};
    std::vector<struct statx> results = std::vector<struct statx>(BATCH);
};

EntryLookup::EntryLookup(unsigned workers) {
    auto ring = std::make_unique<Ring>();
    if (io_uring_queue_init(BATCH, &ring->queue, 0) < 0) return;
    // A look-up is always handed to the queue's workers; on a cold cache
    // most of them wait for the disk, so more workers than cores help.
    unsigned limits[2] = {workers, workers};
    (void)io_uring_register_iowq_max_workers(&ring->queue, limits);
    ring_ = std::move(ring);
}

EntryLookup::~EntryLookup() {
    if (ring_) io_uring_queue_exit(&ring_->queue);
}

void EntryLookup::look_up(std::span<const EntryToLookUp> entries, std::span<std::optional<EntryStatus>> statuses) {
    std::size_t begin = 0;
    while (ring_ && begin < entries.size()) {
        const std::size_t count = std::min<std::size_t>(BATCH, entries.size() - begin);
        // A failed batch leaves `begin` where it was, so its entries are looked up again below.
        // With 600 entries and a failure in the second batch, the one-by-one loop starts at 256.
        if (!look_up_batch(entries.subspan(begin, count), statuses.subspan(begin, count))) break;
        begin += count;
    }
    for (; begin < entries.size(); ++begin) statuses[begin] = lstat_entry(entries[begin]);
}

bool EntryLookup::look_up_batch(std::span<const EntryToLookUp> entries,
                                std::span<std::optional<EntryStatus>> statuses) {
    io_uring& queue = ring_->queue;
    std::vector<int> results(entries.size(), -ECANCELED);
    for (unsigned k = 0; k < entries.size(); ++k) {
        io_uring_sqe* sqe = io_uring_get_sqe(&queue);
        io_uring_prep_statx(sqe, entries[k].directory_fd, entries[k].name, AT_SYMLINK_NOFOLLOW,
                            STATX_TYPE | STATX_SIZE, &ring_->results[k]);
        io_uring_sqe_set_data64(sqe, k);
    }
    const bool all_came_back = submit_and_reap(queue, static_cast<unsigned>(entries.size()),
                                               [&](std::uint64_t k, int result) {
                                                   if (k < results.size()) results[k] = result;
                                               });
    if (!all_came_back) {
        // The kernel may still write into the results: they are never freed
        // or reused, and batches stop for the rest of the run.
        (void)ring_.release();
        return false;
    }
    for (unsigned k = 0; k < entries.size(); ++k) {
        const struct statx& found = ring_->results[k];
        const unsigned wanted = STATX_TYPE | STATX_SIZE;
        // statx may succeed and still leave fields unfilled, so the mask is checked before mode
        // and size are used.
        if (results[k] == 0 && (found.stx_mask & wanted) == wanted) {
            statuses[k] = EntryStatus{kind_of(found.stx_mode), found.stx_size};
        } else if (results[k] == -ENOENT) {
            statuses[k] = EntryStatus{EntryStatus::Kind::Missing, 0};
        } else {
            statuses[k] = lstat_entry(entries[k]);
        }
    }
    return true;
}

}  // namespace pak

#include "common/file_comparer.hpp"

#include "common/uring_batch.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <liburing.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pak {
namespace {

// Files per batch: each takes an open, a read and a close, all in one submission.
constexpr unsigned FILES_PER_BATCH = 64;
constexpr unsigned OPERATIONS_PER_FILE = 3;
constexpr unsigned RING_ENTRIES = 256;
static_assert(FILES_PER_BATCH * OPERATIONS_PER_FILE <= RING_ENTRIES);
// Entries this small are read in one go, as compare_file_at reads them.
constexpr std::size_t LARGEST_BATCHED_ENTRY = 65535;
// Room for one batch's reads: each file reads one byte more than its entry,
// so that a longer file shows.
constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;
static_assert(LARGEST_BATCHED_ENTRY + 1 <= BUFFER_BYTES);
bool batched(const FileToCompare& file) {
    return !file.bytes.empty() && file.bytes.size() <= LARGEST_BATCHED_ENTRY && file.name.size() < 256;
}

}  // namespace

struct FileComparer::Ring {
    io_uring queue{};
};

FileComparer::FileComparer() {
    auto ring = std::make_unique<Ring>();
    if (io_uring_queue_init(RING_ENTRIES, &ring->queue, 0) < 0) return;
    // Descriptors that live in the queue alone, never in the process's table.
    if (io_uring_register_files_sparse(&ring->queue, FILES_PER_BATCH) < 0) {
        io_uring_queue_exit(&ring->queue);
        return;
    }
    // Batches never wait for the disk, so the queue's kernel workers have
    // next to nothing to do; two at most, should the kernel still hand some
    // request to them.
    unsigned workers[2] = {2, 2};
    (void)io_uring_register_iowq_max_workers(&ring->queue, workers);
    ring_ = std::move(ring);
    buffer_.resize(BUFFER_BYTES);
}

FileComparer::~FileComparer() {
    if (ring_) io_uring_queue_exit(&ring_->queue);
}

void FileComparer::compare(std::span<const FileToCompare> files, std::vector<std::optional<Comparison>>& answers) {
    answers.assign(files.size(), std::nullopt);
    std::size_t begin = 0;
    while (ring_ && begin < files.size()) {
        // A batch: up to FILES_PER_BATCH files whose reads fit the buffer;
        // the first always does.
        std::size_t end = begin;
        std::size_t bytes = 0;
        while (end < files.size() && end - begin < FILES_PER_BATCH) {
            const std::size_t room = batched(files[end]) ? files[end].bytes.size() + 1 : 0;
            if (bytes + room > BUFFER_BYTES) break;
            bytes += room;
            ++end;
        }
        compare_batch(files.subspan(begin, end - begin), std::span(answers).subspan(begin, end - begin));
        begin = end;
    }
}

void FileComparer::compare_batch(std::span<const FileToCompare> files,
                                 std::span<std::optional<Comparison>> answers) {
    io_uring* queue = &ring_->queue;
    // NUL-terminated names, which must stay put until the batch completes.
    std::array<std::array<char, 256>, FILES_PER_BATCH> names;
    std::array<int, FILES_PER_BATCH> opened;
    std::array<int, FILES_PER_BATCH> read;
    std::array<std::size_t, FILES_PER_BATCH> offsets;
    // Nothing in a batch may wait for the disk: a name or a page that is not
    // cached fails with EAGAIN and is left to compare_file_at. Otherwise the
    // kernel hands each such request to a worker thread of its own, and a
    // re-bake into an output that is no longer cached runs slower than
    // reading file by file.
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (skip_access_time_ ? O_NOATIME : 0);
    how.resolve = RESOLVE_CACHED;

    unsigned operations = 0;
    std::size_t offset = 0;
    for (unsigned k = 0; k < files.size(); ++k) {
        opened[k] = read[k] = -ECANCELED;
        offsets[k] = offset;
        const FileToCompare& file = files[k];
        if (!batched(file)) continue;
        std::memcpy(names[k].data(), file.name.data(), file.name.size());
        names[k][file.name.size()] = '\0';
        // Hard links: the read and the close run whatever became of the open,
        // so the descriptor slot is always free again for the next batch.
        io_uring_sqe* open = io_uring_get_sqe(queue);
        io_uring_prep_openat2_direct(open, file.directory_fd, names[k].data(), &how, k);
        open->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(open, k * OPERATIONS_PER_FILE);
        io_uring_sqe* reading = io_uring_get_sqe(queue);
        io_uring_prep_read(reading, static_cast<int>(k), buffer_.data() + offset,
                           static_cast<unsigned>(file.bytes.size() + 1), 0);
        reading->rw_flags = RWF_NOWAIT;
        reading->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(reading, k * OPERATIONS_PER_FILE + 1);
        io_uring_sqe* close = io_uring_get_sqe(queue);
        io_uring_prep_close_direct(close, k);
        io_uring_sqe_set_data64(close, k * OPERATIONS_PER_FILE + 2);
        operations += OPERATIONS_PER_FILE;
        offset += file.bytes.size() + 1;
    }
    if (operations == 0) return;

    const bool all_came_back = submit_and_reap(*queue, operations, [&](std::uint64_t data, int result) {
        const auto k = static_cast<unsigned>(data / OPERATIONS_PER_FILE);
        if (k >= files.size()) return;
        if (data % OPERATIONS_PER_FILE == 0) opened[k] = result;
        if (data % OPERATIONS_PER_FILE == 1) read[k] = result;
    });
    if (!all_came_back) {
        // The kernel may still write into the buffer: it is never freed or
        // reused, and batches stop for the rest of the run.
        new std::vector<std::uint8_t>(std::move(buffer_));
        (void)ring_.release();
        return;
    }

    for (unsigned k = 0; k < files.size(); ++k) {
        const std::span<const std::uint8_t> bytes = files[k].bytes;
        if (opened[k] == -ENOENT) {
            answers[k] = Comparison::Missing;
        } else if (opened[k] == -EPERM && (how.flags & O_NOATIME) != 0) {
            skip_access_time_ = false;  // a file of another owner: ask no more
        } else if (opened[k] == 0 && read[k] >= 0) {
            const auto got = static_cast<std::size_t>(read[k]);
            if (got > bytes.size()) answers[k] = Comparison::Different;
            // A read that may not wait stops where the cached pages do: a
            // page-aligned count may be such a stop, not the file's end.
            if (got == bytes.size() && got % page_size() != 0) {
                const bool same = std::memcmp(buffer_.data() + offsets[k], bytes.data(), got) == 0;
                answers[k] = same ? Comparison::Same : Comparison::Different;
            }
        }
    }
}

}  // namespace pak

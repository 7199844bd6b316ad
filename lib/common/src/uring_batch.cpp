/*
 * Submits a known number of queued io_uring operations and hands each completion to a callback,
 * looping until all have completed, a lasting error occurs or the retries run out.
 */
#include "common/uring_batch.hpp"

#include <liburing.h>

#include <cerrno>

namespace pak {
namespace {

// Queue calls interrupted this many times in a row are given up.
constexpr int RETRIES = 1000;

bool transient(int result) { return result == -EINTR || result == -EAGAIN || result == -EBUSY; }

}  // namespace

bool submit_and_reap(io_uring& queue, unsigned operations,
                     const std::function<void(std::uint64_t data, int result)>& reap) {
    unsigned submitted = 0;
    unsigned completed = 0;
    for (int attempt = 0; completed < operations && attempt < RETRIES;) {
        io_uring_cqe* cqe = nullptr;
        const int result = submitted < operations ? io_uring_submit_and_wait(&queue, operations - completed)
                                                  : io_uring_wait_cqe_nr(&queue, &cqe, operations - completed);
        if (result < 0 && !transient(result)) break;
        if (result < 0) ++attempt;
        // The kernel may take only some of the entries; the next round submits the rest, and once
        // all are in, the loop only waits.
        if (result > 0 && submitted < operations) submitted += static_cast<unsigned>(result);
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&queue, head, cqe) {
            reap(io_uring_cqe_get_data64(cqe), cqe->res);
            ++seen;
        }
        // The slots go back to the kernel only after reap has read them, as they may then be
        // overwritten.
        io_uring_cq_advance(&queue, seen);
        completed += seen;
    }
    return completed == operations;
}

}  // namespace pak

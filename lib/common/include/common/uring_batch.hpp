#pragma once

#include <cstdint>
#include <functional>

struct io_uring;

namespace pak {

// Submits what is queued on `queue` and waits until `operations` completions
// have come back, handing each one's user data and result to `reap`. Waits
// that a signal or a busy queue cut short are made again, a bounded number of
// times. Returns false when fewer than `operations` came back: the kernel may
// then still write into the batch's buffers, so the caller must never free or
// reuse them, nor use the queue again.
bool submit_and_reap(io_uring& queue, unsigned operations,
                     const std::function<void(std::uint64_t data, int result)>& reap);

}  // namespace pak

// The thread helpers: tasks run in order on a few threads, the first failure kept.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/parallel.hpp"
#include "run/error.hpp"
#include "run/interrupt.hpp"

namespace pak::tools {

// Two threads keep the file system busier than one: creating files and links
// is almost all kernel time, and a second thread overlaps it.
inline constexpr unsigned WRITER_THREADS = 2;
// Reading the inputs is copying and decompressing them out of their mappings:
// one thread per core.
inline constexpr unsigned READER_THREADS = 2;

// The cores this process may run on (its affinity mask, which taskset and
// cgroups narrow), at least one: the threads a bake writes its shard files on
// unless told otherwise.
inline unsigned cores_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Shard files stored by one thread in a row, their existing files compared
// together beforehand.
inline constexpr std::size_t SHARDS_COMPARED_TOGETHER = 64;

// A run of consecutive task indices [begin, end) that one thread runs in order.
struct Lane {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Runs task(i) for every index of every lane, handing the lanes out in
// ascending order to `threads` threads; lane_of(n) is the n-th of
// `lane_count` lanes, which cover their indices in ascending order. Once a
// task fails no larger index is started, and the error returned is that of
// the smallest failing index: the one a plain loop would have met first
// (tasks already running may still finish). An exception of a task
// (std::bad_alloc, say) stops every thread and is thrown again on the calling
// thread once all have ended; a helper thread the system refuses to start
// leaves its share to the others (see run_on_threads).
template <class LaneOf, class Task>
ToolResult<void> run_lanes_in_order(std::size_t lane_count, LaneOf&& lane_of, Task&& task,
                                    unsigned threads = WRITER_THREADS) {
    std::atomic<std::size_t> next_lane{0};
    std::atomic<std::size_t> first_failure{SIZE_MAX};
    std::mutex failure_mutex;
    std::optional<ToolError> failure;

    auto work = [&] {
        try {
            for (;;) {
                const std::size_t lane_index = next_lane.fetch_add(1, std::memory_order_relaxed);
                if (lane_index >= lane_count) return;
                const Lane lane = lane_of(lane_index);
                for (std::size_t index = lane.begin; index < lane.end; ++index) {
                    if (index >= first_failure.load(std::memory_order_acquire)) return;
                    // A signal stops the phase between two tasks, as a failing task would.
                    ToolResult<void> done =
                        interrupt_signal() == 0 ? task(index) : ToolResult<void>(std::unexpected(ToolError::interrupted()));
                    if (done) continue;
                    const std::lock_guard lock(failure_mutex);
                    if (index < first_failure.load(std::memory_order_relaxed)) {
                        failure = std::move(done.error());
                        first_failure.store(index, std::memory_order_release);
                    }
                    return;
                }
            }
        } catch (...) {
            // Every thread stops; run_on_threads throws it again.
            first_failure.store(0, std::memory_order_release);
            throw;
        }
    };

    run_on_threads(lane_count < 2 ? 1 : std::max(1u, threads), work);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// Turns handed from index to index in ascending order, for tasks that run
// side by side but must each finish (write their text to one file, say) one
// at a time and in order. A task that ends without passing its turn on (it
// failed, or threw) gives up every later turn, so that no task waits forever
// for one that will not come.
class TurnOrder {
public:
    // Waits until it is `index`'s turn; false once turns were given up.
    bool wait_for(std::size_t index) {
        for (;;) {
            const std::size_t turn = turn_.load(std::memory_order_acquire);
            if (turn == index) return true;
            if (turn == GIVEN_UP) return false;
            turn_.wait(turn, std::memory_order_acquire);
        }
    }
    void pass(std::size_t index) { set(index + 1); }
    void give_up() { set(GIVEN_UP); }

    // Gives up the turns unless the task that holds it passed its turn on.
    class Holder {
    public:
        explicit Holder(TurnOrder& order) : order_(order) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            if (!passed_) order_.give_up();
        }
        void pass(std::size_t index) {
            order_.pass(index);
            passed_ = true;
        }

    private:
        TurnOrder& order_;
        bool passed_ = false;
    };

private:
    static constexpr std::size_t GIVEN_UP = SIZE_MAX;
    void set(std::size_t turn) {
        turn_.store(turn, std::memory_order_release);
        turn_.notify_all();
    }
    std::atomic<std::size_t> turn_{0};
};

// run_lanes_in_order with every index a lane of its own.
template <class Task>
ToolResult<void> run_in_order(std::size_t count, Task&& task, unsigned threads = WRITER_THREADS) {
    return run_lanes_in_order(
        count, [](std::size_t index) { return Lane{index, index + 1}; }, std::forward<Task>(task), threads);
}

// Runs two tasks that need nothing of each other side by side, one on each
// of up to `threads` threads; neither can fail (an exception is thrown again
// on the calling thread, as with run_in_order).
template <class First, class Second>
void run_side_by_side(First&& first, Second&& second, unsigned threads = WRITER_THREADS) {
    (void)run_in_order(
        2,
        [&](std::size_t task) -> ToolResult<void> {
            if (task == 0) {
                first();
            } else {
                second();
            }
            return {};
        },
        threads);
}

}  // namespace pak::tools

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pak::cdn {

// The shard uploads and the link copies of a publish as one stream of
// writes: a link's copy goes once the bucket stores its shard, beside the
// uploads still on their way, each kind within its own number of transfers.
// Copies wait until the first uploads have arrived (as many as there are
// upload transfers, or all of them): a server that fails from the start is
// sent no copy, and a small release sends its shards before any link.
class WriteQueue {
public:
    // A copy whose shard the bucket holds already.
    static constexpr std::uint32_t SHARD_STORED = UINT32_MAX;

    struct Write {
        enum class Kind { Upload, Copy, Nothing };
        Kind kind = Kind::Nothing;
        std::size_t index = 0;  // among the uploads or the copies
    };

    // `copy_waits_for`: the upload that stores each copy's shard, or SHARD_STORED.
    WriteQueue(std::size_t uploads, std::span<const std::uint32_t> copy_waits_for, unsigned upload_transfers,
               unsigned copy_transfers);

    std::size_t total() const { return uploads_ + copies_; }

    // Whether a write may start now.
    bool ready() const { return copy_ready() || upload_ready(); }

    // The next write: a copy when one may go, else an upload; when neither
    // may go (nothing else is in flight), whatever is left, and Nothing
    // once nothing left can go.
    Write take();

    // A write taken has ended; `stored`: the bucket holds what it wrote.
    void finished(const Write& write, bool stored);

private:
    bool copy_ready() const {
        return copies_open() && next_ready_copy_ < ready_copies_.size() && copies_in_flight_ < copy_transfers_;
    }
    bool upload_ready() const { return next_upload_ < uploads_ && uploads_in_flight_ < upload_transfers_; }
    bool copies_open() const { return uploads_stored_ >= copies_open_after_; }
    Write take_copy();
    Write take_upload();

    std::size_t uploads_;
    std::size_t copies_;
    unsigned upload_transfers_;
    unsigned copy_transfers_;
    std::size_t copies_open_after_;  // uploads stored before the first copy goes
    // The copies waiting for upload u: waiting_[waiting_start_[u] .. waiting_start_[u + 1]).
    std::vector<std::uint32_t> waiting_start_;
    std::vector<std::uint32_t> waiting_;
    // Copies whose shard is stored, in the order they may go.
    std::vector<std::uint32_t> ready_copies_;
    std::size_t next_ready_copy_ = 0;
    std::size_t next_upload_ = 0;
    std::size_t uploads_stored_ = 0;
    unsigned uploads_in_flight_ = 0;
    unsigned copies_in_flight_ = 0;
};

}  // namespace pak::cdn

#include "write_queue.hpp"

#include <algorithm>

namespace pak::cdn {

WriteQueue::WriteQueue(std::size_t uploads, std::span<const std::uint32_t> copy_waits_for, unsigned upload_transfers,
                       unsigned copy_transfers)
    : uploads_(uploads),
      copies_(copy_waits_for.size()),
      upload_transfers_(std::max(upload_transfers, 1u)),
      copy_transfers_(std::max(copy_transfers, 1u)),
      copies_open_after_(std::min<std::size_t>(uploads, upload_transfers_)),
      waiting_start_(uploads + 1, 0) {
    // Counted per upload, then placed: the copies of each upload in the order given.
    for (const std::uint32_t upload : copy_waits_for) {
        if (upload != SHARD_STORED && upload < uploads) ++waiting_start_[upload + 1];
    }
    for (std::size_t upload = 0; upload < uploads; ++upload) waiting_start_[upload + 1] += waiting_start_[upload];
    waiting_.resize(waiting_start_[uploads]);
    std::vector<std::uint32_t> placed(waiting_start_.begin(), waiting_start_.end() - 1);
    for (std::size_t copy = 0; copy < copy_waits_for.size(); ++copy) {
        const std::uint32_t upload = copy_waits_for[copy];
        if (upload != SHARD_STORED && upload < uploads) {
            waiting_[placed[upload]++] = static_cast<std::uint32_t>(copy);
        } else {
            ready_copies_.push_back(static_cast<std::uint32_t>(copy));
        }
    }
}

WriteQueue::Write WriteQueue::take() {
    if (copy_ready()) return take_copy();
    if (upload_ready()) return take_upload();
    // Nothing else is in flight: the lanes are free, so only what is left matters.
    if (next_ready_copy_ < ready_copies_.size()) return take_copy();
    if (next_upload_ < uploads_) return take_upload();
    return {};
}

WriteQueue::Write WriteQueue::take_copy() {
    ++copies_in_flight_;
    return {Write::Kind::Copy, ready_copies_[next_ready_copy_++]};
}

WriteQueue::Write WriteQueue::take_upload() {
    ++uploads_in_flight_;
    return {Write::Kind::Upload, next_upload_++};
}

void WriteQueue::finished(const Write& write, bool stored) {
    if (write.kind == Write::Kind::Copy) {
        --copies_in_flight_;
        return;
    }
    if (write.kind != Write::Kind::Upload) return;
    --uploads_in_flight_;
    if (!stored) return;
    ++uploads_stored_;
    const auto first = waiting_.begin() + waiting_start_[write.index];
    const auto last = waiting_.begin() + waiting_start_[write.index + 1];
    ready_copies_.insert(ready_copies_.end(), first, last);
}

}  // namespace pak::cdn

#include "output/stored_shards.hpp"

#include <algorithm>

namespace pak::tools {

StoredShardFiles::StoredShardFiles(std::span<const ShardFileV2> files, std::size_t batch)
    : files_(files), batch_(std::max<std::size_t>(batch, 1)), batch_done_((files_.size() + batch_ - 1) / batch_, 0) {}

void StoredShardFiles::batch_stored(std::size_t index) {
    const std::lock_guard lock(mutex_);
    if (index >= batch_done_.size() || stored_.load(std::memory_order_relaxed) == GIVEN_UP) return;
    batch_done_[index] = 1;
    const std::size_t before = next_batch_;
    while (next_batch_ < batch_done_.size() && batch_done_[next_batch_] != 0) ++next_batch_;
    if (next_batch_ == before) return;
    stored_.store(std::min(files_.size(), next_batch_ * batch_), std::memory_order_release);
    stored_.notify_all();
}

void StoredShardFiles::give_up() {
    const std::lock_guard lock(mutex_);
    if (stored_.load(std::memory_order_relaxed) == files_.size()) return;
    stored_.store(GIVEN_UP, std::memory_order_release);
    stored_.notify_all();
}

bool StoredShardFiles::covers_at(std::size_t stored, std::string_view label, std::uint32_t file_id) const {
    if (stored == GIVEN_UP) return false;
    if (stored == files_.size()) return true;
    // Every file whose first entry sorts before the first unstored one's is stored.
    const BundleKey& unstored = files_[stored].key();
    const int order = label.compare(unstored.label);
    return order < 0 || (order == 0 && file_id < unstored.file_id);
}

bool StoredShardFiles::covers(std::string_view label, std::uint32_t file_id) const {
    return covers_at(stored_.load(std::memory_order_acquire), label, file_id);
}

bool StoredShardFiles::wait_for(std::string_view label, std::uint32_t file_id) const {
    for (;;) {
        const std::size_t stored = stored_.load(std::memory_order_acquire);
        if (covers_at(stored, label, file_id)) return true;
        if (stored == GIVEN_UP) return false;
        stored_.wait(stored, std::memory_order_acquire);
    }
}

}  // namespace pak::tools

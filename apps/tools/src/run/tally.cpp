#include "run/tally.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pak::tools {

namespace bake_tally {
namespace {

std::atomic<std::uint64_t> shards_written_{0};
std::atomic<std::uint64_t> shards_reused_{0};
std::atomic<std::uint64_t> bytes_written_{0};
std::atomic<bool> counting_everything_{false};
std::mutex phases_mutex;
std::vector<std::pair<std::string, double>> phases_;

}  // namespace

void shard_written(std::uint64_t bytes) {
    shards_written_.fetch_add(1, std::memory_order_relaxed);
    bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
}

void shard_reused(std::uint64_t count) { shards_reused_.fetch_add(count, std::memory_order_relaxed); }

void count_everything(bool on) { counting_everything_.store(on); }

bool counting_everything() { return counting_everything_.load(); }

void phase(std::string_view name, std::chrono::steady_clock::duration elapsed) {
    const double milliseconds = std::chrono::duration<double, std::milli>(elapsed).count();
    const std::lock_guard lock(phases_mutex);
    const auto found = std::find_if(phases_.begin(), phases_.end(), [name](const auto& phase) { return phase.first == name; });
    if (found != phases_.end()) {
        found->second += milliseconds;
    } else {
        phases_.emplace_back(std::string(name), milliseconds);
    }
}

Totals totals() {
    Totals totals;
    totals.shards_written = shards_written_.load();
    totals.shards_reused = shards_reused_.load();
    totals.bytes_written = bytes_written_.load();
    const std::lock_guard lock(phases_mutex);
    totals.phase_milliseconds = phases_;
    return totals;
}

}  // namespace bake_tally
}  // namespace pak::tools

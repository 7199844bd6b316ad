// The counts of a bake (shards written and kept, time per phase), for its report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pak::tools {

// What the steps of a bake did, counted as they work (from any thread) and
// read by the driver once the bake is done, for its JSON report.
namespace bake_tally {

// A shard file written, and its length.
void shard_written(std::uint64_t bytes);
// A shard file that already held the right bytes and was kept; `count` of them.
void shard_reused(std::uint64_t count = 1);
// Whether the counts must be complete even where that costs work the bake
// would not do otherwise (the driver's --json); off unless turned on.
void count_everything(bool on);
bool counting_everything();
// A phase of the bake and the time it took.
void phase(std::string_view name, std::chrono::steady_clock::duration elapsed);

struct Totals {
    std::uint64_t shards_written = 0;
    std::uint64_t shards_reused = 0;
    std::uint64_t bytes_written = 0;  // of the shard files written
    // Milliseconds per phase, in the order the phases first ended; a phase
    // that ran more than once adds up.
    std::vector<std::pair<std::string, double>> phase_milliseconds;
};
Totals totals();

}  // namespace bake_tally

}  // namespace pak::tools

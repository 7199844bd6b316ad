#include <algorithm>
#include <array>
#include <mutex>
#include <numeric>
#include <optional>

#include "common/hex.hpp"
#include "output/entry_hashing.hpp"
#include "common/file_io.hpp"
#include "run/tally.hpp"
#include "common/try.hpp"
#include "output/shard_files.hpp"
#include "output/shards.hpp"
#include "run/progress.hpp"
#include "run/timing.hpp"

namespace pak::tools {
namespace {

// Members in one piece of the manifest's text: about 2 MB of it, so that a
// piece is made on one thread while another writes the piece before.
constexpr std::size_t MEMBERS_PER_PIECE = 8192;

// Buffers of written pieces, kept for the pieces after them: a few buffers
// reused instead of fresh memory faulted in for every piece.
class PieceBuffers {
public:
    std::string take() {
        const std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        std::string buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    void give(std::string buffer) {
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> spare_;
};

// The first use of each distinct content among the entries whose shard file
// the reading step did not find holding them: the only ones left to store.
// A re-bake of an unchanged world has almost none, and is spared sorting a
// million digests.
std::vector<std::size_t> first_uses_to_store(const std::vector<const BundleEntry*>& ordered,
                                             const std::vector<manifest::Digest32>& digests) {
    const auto in_output = [&](const BundleEntry* entry) { return entry->second.in_output(); };
    if (std::ranges::none_of(ordered, in_output)) return first_occurrences(digests);
    std::vector<std::size_t> candidates;
    std::vector<manifest::Digest32> candidate_digests;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (in_output(ordered[i])) continue;
        candidates.push_back(i);
        candidate_digests.push_back(digests[i]);
    }
    std::vector<std::size_t> firsts = first_occurrences(candidate_digests);
    for (std::size_t& first : firsts) first = candidates[first];
    return firsts;
}

// The distinct contents whose shard file the reading step found holding
// them, and that no entry left to store shares: shard files kept as they are.
std::uint64_t kept_while_reading(const std::vector<const BundleEntry*>& ordered,
                                 const std::vector<manifest::Digest32>& digests,
                                 const std::vector<std::size_t>& first_uses) {
    std::vector<manifest::Digest32> kept;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (ordered[i]->second.in_output()) kept.push_back(digests[i]);
    }
    std::vector<manifest::Digest32> stored;
    stored.reserve(first_uses.size());
    for (const std::size_t i : first_uses) stored.push_back(digests[i]);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::sort(stored.begin(), stored.end());
    std::uint64_t count = 0;
    for (const auto& digest : kept) count += std::binary_search(stored.begin(), stored.end(), digest) ? 0 : 1;
    return count;
}

// Labels come in runs in bundle order, so only the latest needs comparing.
std::uint32_t label_index_of(std::vector<std::string>& labels, const std::string& label) {
    if (labels.empty() || labels.back() != label) labels.push_back(label);
    return static_cast<std::uint32_t>(labels.size() - 1);
}

}  // namespace

ToolResult<ShardRecords> write_shards(const BundleEntries& entries, const OutputDirectory& output) {
    PAK_TRY_ASSIGN(const MadeDirectory directory, create_shards_dir(output));
    const std::filesystem::path shards_dir = output.layout().shards();

    const auto ordered = entries_in_order(entries);
    const auto digests = timed("hashing", [&] { return hash_entries<32>(ordered); });

    const auto start = std::chrono::steady_clock::now();
    ShardRecords shards;
    std::vector<std::size_t> first_uses;  // the entry of each distinct content's first use still to store
    run_side_by_side([&] { first_uses = first_uses_to_store(ordered, digests); },
                     [&] {
                         reserve_on_huge_pages(shards.records, ordered.size());
                         for (std::size_t i = 0; i < ordered.size(); ++i) {
                             const auto& [key, bytes] = *ordered[i];
                             shards.records.push_back(ShardRecord{digests[i], bytes.size(), key.file_id,
                                                                  label_index_of(shards.labels, key.label)});
                         }
                     });

    // Sorting every digest is the work a re-bake is spared: done only when asked for.
    if (bake_tally::counting_everything()) bake_tally::shard_reused(kept_while_reading(ordered, digests, first_uses));

    ComparedAhead ahead(first_uses.size());
    const auto locate = [&](std::size_t n, std::string& name) {
        const std::size_t i = first_uses[n];
        if (directory.created) return FileToCompare{};
        name.resize(manifest::SHARD_NAME_V1_LENGTH);
        manifest::shard_file_name(digests[i], std::span<char, manifest::SHARD_NAME_V1_LENGTH>(name.data(), name.size()));
        return FileToCompare{directory.fd.get(), {}, ordered[i]->second};
    };
    progress::begin_phase("shard files", first_uses.size());
    auto stored = run_in_shard_lanes(first_uses.size(), [&](std::size_t n) -> ToolResult<void> {
        ahead.compare_lane_at(n, locate);
        const std::size_t i = first_uses[n];
        std::array<char, manifest::SHARD_NAME_V1_LENGTH> name_buffer;
        manifest::shard_file_name(digests[i], name_buffer);
        const std::string_view name(name_buffer.data(), name_buffer.size());
        const auto& bytes = ordered[i]->second;
        auto written_file =
            store_shard_file(output, directory.fd.get(), directory.created, name, bytes, known_comparison(bytes, ahead, n));
        if (!written_file) return std::unexpected(ToolError::write_failed(shards_dir / name, written_file.error()));
        progress::advance(1, bytes.size());
        return {};
    });
    log_phase("shard files", std::chrono::steady_clock::now() - start);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return shards;
}

std::vector<std::size_t> members_in_key_order(const ShardRecords& shards) {
    const auto& records = shards.records;
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), std::size_t{0});

    // A key begins with its label and ':'. Where none of these beginnings
    // begins another, they alone order the keys of different labels.
    std::vector<std::string> key_prefixes;
    for (const std::string& label : shards.labels) key_prefixes.push_back(label + ':');
    std::vector<std::uint32_t> by_prefix(key_prefixes.size());
    std::iota(by_prefix.begin(), by_prefix.end(), 0u);
    std::sort(by_prefix.begin(), by_prefix.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key_prefixes[a] < key_prefixes[b]; });
    for (std::size_t p = 1; p < by_prefix.size(); ++p) {
        if (key_prefixes[by_prefix[p]].starts_with(key_prefixes[by_prefix[p - 1]])) {
            // A label such as "a:!" : only the whole keys tell the order.
            std::vector<std::string> keys;
            keys.reserve(records.size());
            for (const ShardRecord& record : records) {
                keys.push_back(manifest::format_shard_key(shards.labels[record.label_index], record.file_id));
            }
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
            return order;
        }
    }
    std::vector<std::uint32_t> rank(by_prefix.size());
    for (std::uint32_t position = 0; position < by_prefix.size(); ++position) rank[by_prefix[position]] = position;

    // Then eight fixed-width upper-case digits, which sort as the numbers do.
    const auto before = [&](std::size_t a, std::size_t b) {
        const ShardRecord& left = records[a];
        const ShardRecord& right = records[b];
        if (left.label_index != right.label_index) return rank[left.label_index] < rank[right.label_index];
        return left.file_id < right.file_id;
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    return order;
}

void shard_member_text(const ShardRecords& shards, const ShardRecord& record, manifest::ShardMemberText& text) {
    manifest::format_shard_key_into(text.key, shards.labels[record.label_index], record.file_id);
    text.sha256.resize(2 * record.digest.size());
    hex_encode_into(record.digest, text.sha256.data());
    text.size = record.size;
    manifest::shard_path_into(text.url, record.digest);
}

IoResult write_manifest_v1_text(int fd, const manifest::Manifest& manifest, const ShardRecords& shards,
                                std::span<const std::size_t> members, unsigned threads) {
    const manifest::ShardMemberSource member = [&](std::size_t i, manifest::ShardMemberText& text) {
        shard_member_text(shards, shards.records[members[i]], text);
    };
    PAK_TRY(write_all(fd, manifest::manifest_opening_json(manifest)));

    const std::size_t pieces = (members.size() + MEMBERS_PER_PIECE - 1) / MEMBERS_PER_PIECE;
    TurnOrder turns;
    PieceBuffers buffers;
    std::optional<IoError> write_error;  // set by the piece that holds the turn only
    // Only that a piece stopped matters to the loop; the error is write_error.
    const auto stopped = [] { return std::unexpected(ToolError::validation("")); };
    (void)run_in_order(
        pieces,
        [&](std::size_t piece) -> ToolResult<void> {
            TurnOrder::Holder turn(turns);
            std::string text = buffers.take();
            const std::size_t first = piece * MEMBERS_PER_PIECE;
            manifest::shard_members_json(first, std::min(members.size(), first + MEMBERS_PER_PIECE), member, text);
            if (!turns.wait_for(piece)) return stopped();
            if (auto written = write_all(fd, text); !written) {
                write_error = std::move(written.error());
                return stopped();
            }
            buffers.give(std::move(text));
            turn.pass(piece);
            return {};
        },
        threads);
    if (write_error) return std::unexpected(std::move(*write_error));
    return write_all(fd, manifest::manifest_closing_json(members.size()));
}

}  // namespace pak::tools

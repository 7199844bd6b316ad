// How far the shard writers have come, for the links made beside them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "input/bundle_types.hpp"
#include "manifest/catalog.hpp"

namespace pak::tools {

// A distinct content to store, at its first occurrence in bundle order.
struct ShardFileV2 {
    const BundleEntries::value_type* first_entry;
    manifest::Digest16 digest;

    const BundleKey& key() const { return first_entry->first; }
    const EntryBytes& bytes() const { return first_entry->second; }
};

// The shard files of a bake, stored in bundle order of their first entry,
// and the links that wait for them: a link is made only once the file it
// names is stored, so that a run stopped at any point leaves no link that
// leads nowhere. The writers report each finished batch; every file of the
// batches before the first unfinished one is stored.
class StoredShardFiles {
public:
    // `files`: ascending by their first entries, in the order the writers
    // store them, in batches of `batch` files (the last may be short). They
    // must outlast the links.
    StoredShardFiles(std::span<const ShardFileV2> files, std::size_t batch);

    // Called by a writer once every file of batch `index` is stored.
    void batch_stored(std::size_t index);
    // Called when the writers stop, however they stop: unless every file was
    // stored, the waiting links give up.
    void give_up();

    // Whether every shard file a link of entry (`label`, `file_id`) can name
    // is stored: that of its own content, whose first entry sorts no later
    // than the link's own. False once the writers gave up.
    bool covers(std::string_view label, std::uint32_t file_id) const;

    // Waits until covers(label, file_id) or the writers gave up; false for the latter.
    bool wait_for(std::string_view label, std::uint32_t file_id) const;

private:
    static constexpr std::size_t GIVEN_UP = SIZE_MAX;
    bool covers_at(std::size_t stored, std::string_view label, std::uint32_t file_id) const;

    std::span<const ShardFileV2> files_;
    std::size_t batch_;
    std::mutex mutex_;  // guards batch_done_ and next_batch_
    std::vector<std::uint8_t> batch_done_;
    std::size_t next_batch_ = 0;
    // Files stored in an unbroken run from the first, or GIVEN_UP.
    std::atomic<std::size_t> stored_{0};
};

}  // namespace pak::tools

// The shard writers of schema 1 and schema 2, and their manifest's parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "input/bundle.hpp"
#include "output/catalogs.hpp"
#include "output/stored_shards.hpp"
#include "common/file_io.hpp"
#include "run/error.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "run/output_directory.hpp"
#include "run/threads.hpp"

namespace pak::tools {

// One bundle entry as the schema 1 writer met it. The manifest's members
// (three texts each) are built from these only once the bundle is gone, so
// the two never add up at the peak of a million-entry run.
struct ShardRecord {
    manifest::Digest32 digest{};
    std::uint64_t size = 0;
    std::uint32_t file_id = 0;
    std::uint32_t label_index = 0;  // into ShardRecords::labels
};

struct ShardRecords {
    std::vector<std::string> labels;
    std::vector<ShardRecord> records;  // in bundle order
};

// Schema 1: stores shards/<sha256>.bin once per distinct content (keeping a
// file that already holds the right bytes) and returns
// one record per bundle entry.
ToolResult<ShardRecords> write_shards(const BundleEntries& entries, const OutputDirectory& output);

// The manifest's members, one per record, as the records' indices in the
// order of the members' keys' bytes. Bundle order sorts by label, then file
// id; the keys' order differs where one label begins another: "a" sorts
// before "a/b", but "a/b:0x..." before "a:0x...".
std::vector<std::size_t> members_in_key_order(const ShardRecords& shards);

// The manifest member of `record`: its key, digest, size and shard file URL.
void shard_member_text(const ShardRecords& shards, const ShardRecord& record, manifest::ShardMemberText& text);

// Writes the text of `manifest` with `members` (records in key order) into
// the open file `fd`, exactly as manifest::to_json gives it. A million
// members are a few hundred megabytes of text: it is made in pieces of a
// few megabytes on `threads` threads and written as the pieces come, in
// order, never held whole. Stops at the first write that fails.
IoResult write_manifest_v1_text(int fd, const manifest::Manifest& manifest, const ShardRecords& shards,
                                std::span<const std::size_t> members, unsigned threads = WRITER_THREADS);

// What the schema 2 shard writer returns: the per-namespace catalog entries
// and the number of distinct shard files written.
struct ShardsV2 {
    CatalogMap catalogs;
    std::uint64_t shard_count = 0;
};

// What schema 2 knows once every entry is hashed, before a shard file is
// written: the catalogs (so the convention links can start) and the shard
// files still to store (those not already in the output).
struct ShardPlanV2 {
    ShardsV2 shards;
    std::vector<ShardFileV2> files;  // in bundle order of their first entries
    // The distinct contents the output holds already (a re-bake found them
    // there), counted when the files are stored.
    std::uint64_t kept_files = 0;
    std::uint64_t kept_bytes = 0;
    MadeDirectory shards_directory;
};

// Schema 2's first half: makes shards/, hashes every entry on `threads`
// threads and lists the catalogs and the shard files the output lacks.
ToolResult<ShardPlanV2> plan_shards_v2(const BundleEntries& entries, const OutputDirectory& output,
                                       unsigned threads = WRITER_THREADS);

// The files of `plan` in the order store_shards_v2 stores them, and how far it has come.
StoredShardFiles shard_files_to_store(const ShardPlanV2& plan);

// Schema 2's second half: stores the planned shard files,
// shards/<2 hex>/<32 hex>.bin, on `threads` threads, reporting each batch
// to `stored` where given. Each prefix directory is made when the first
// file that needs it is written.
ToolResult<void> store_shards_v2(const ShardPlanV2& plan, const OutputDirectory& output,
                                 unsigned threads = WRITER_THREADS, StoredShardFiles* stored = nullptr);

// Both halves in a row.
ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const OutputDirectory& output,
                                     unsigned threads = WRITER_THREADS);

}  // namespace pak::tools

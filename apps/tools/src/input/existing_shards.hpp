// The shard files the previous run left, as reading compares its entries with them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/bundle_types.hpp"
#include "common/file_comparer.hpp"
#include "common/file_io.hpp"
#include "input/entry_arena.hpp"
#include "run/error.hpp"
#include "manifest/digest.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// The shard files a previous run left in the output directory, as a
// re-bake compares entries with them while it reads the entries. Only
// looks: makes nothing, changes nothing, follows no link. Whatever it cannot
// open is simply not compared here; the shard step meets it again and
// reports it. Safe to use from the reader threads.
class ExistingShards {
public:
    // None where the output directory holds no shards directory to open.
    // Looks through the output's shards/, so `output` must outlive it.
    static std::unique_ptr<ExistingShards> open(const OutputDirectory& output, std::uint32_t schema);

    // The file that holds the content of `digest` if the output has it:
    // `name` is set and the file's directory returned, or -1 where its
    // directory is not there.
    int locate(const manifest::Digest32& digest, std::string& name);

    // The bytes of an entry set aside as it was read, from the shard file
    // that held them then. The file is checked again, its length and then
    // its digest: it is outside input, and may have changed since.
    ToolResult<std::vector<std::uint8_t>> read_back(const EntryBytes& entry);

private:
    ExistingShards(int shards, std::filesystem::path root, std::uint32_t schema)
        : shards_(shards), root_(std::move(root)), schema_(schema) {}
    int prefix_directory(std::string_view prefix_name, std::uint8_t first_byte);
    // shards/... of the file named by `digest`, relative to the output.
    std::string shard_path(const manifest::Digest32& digest) const;

    struct Prefix {
        std::once_flag opened;
        UniqueFd fd;
    };

    int shards_;                // the output's shards/, which the output keeps open
    std::filesystem::path root_;  // the output directory, for messages
    std::uint32_t schema_;
    std::array<Prefix, 256> prefixes_;  // schema 2's shards/<P>
};

// What a re-bake does with entries as they are read, where the output
// holds shard files already: every entry is hashed, compared with the shard
// file of its digest, and where that file holds its bytes and nothing later
// reads them, the bytes are let go. So a re-bake of a large unchanged world
// never holds the whole bundle in fresh memory.
struct ReadAgainstOutput {
    ExistingShards* shards;
    // Whether a later step reads this entry's bytes again (the boot pack does).
    std::function<bool(std::string_view label, std::uint32_t file_id)> read_later;
    // Where set, whether the output is known to hold a shard file of this
    // digest and size, its name and size checked already: such a file is
    // trusted without reading it back.
    std::function<bool(const manifest::Digest32& digest, std::uint64_t size)> known_in_output = {};
};

// The entries one reader has read since its last batch, hashed and
// compared together: a batch of files costs the comparer one system call.
// The entries must be views of `arena`, added in the order their rooms were
// allocated, so that letting some go moves the others down over them.
class ReadAgainstOutputBatch {
public:
    ReadAgainstOutputBatch(const ReadAgainstOutput& check, EntryArena& arena) : check_(check), arena_(arena) {}

    // Call with each entry right after it is read.
    void add(std::string_view label, std::uint32_t file_id, EntryBytes& entry);
    // Compares what is still pending; call once the reader is done.
    void finish();

private:
    struct Pending {
        EntryBytes* entry;
        bool may_set_aside;
    };
    void compare_pending();
    void let_go_of_bytes_in_output();

    const ReadAgainstOutput& check_;
    EntryArena& arena_;
    std::vector<Pending> pending_;
    std::size_t mappings_at_first_ = 0;
    std::vector<std::string> names_;
    std::vector<FileToCompare> files_;
    std::vector<std::size_t> compared_;
    std::vector<std::optional<Comparison>> answers_;
};

}  // namespace pak::tools

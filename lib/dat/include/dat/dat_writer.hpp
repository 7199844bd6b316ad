#pragma once

// The DAT writer: valid DAT files laid out the way the game lays them out,
// for pak-world's synthetic worlds and for the tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_writer.hpp"
#include "dat/database.hpp"
#include "dat/error.hpp"

namespace pak::dat {

// The header fields and directory shape of a DAT file the writer makes.
struct DatBuilderOptions {
    std::uint32_t block_size = 1024;  // must exceed 4
    std::uint32_t master_map_id = 0;
    std::uint32_t magic = 0x5442;
    std::uint32_t dataset = 1;
    std::uint32_t subset = 0;
    std::uint32_t engine_version = 0;
    std::uint32_t game_version = 0;
    std::uint32_t version_minor = 0;
    std::array<std::uint8_t, 16> version_string{};
    // Entries per directory node, 1 to 61; smaller values give deeper trees
    // from fewer files.
    std::uint32_t max_entries_per_node = DAT_NODE_MAX_ENTRIES;
};

// How one file is stored, and the fields of its directory entry.
struct DatFileOptions {
    bool lrs_compress = false;     // store compress_lrs(bytes) and set bit 0
    std::uint32_t extra_flags = 0;  // or'ed into bit_flags
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
};

// What finish wrote.
struct DatBuildSummary {
    DatHeader header;
    std::uint64_t file_length = 0;
    std::uint32_t node_count = 0;
    std::uint32_t tree_depth = 0;  // 0 for an empty directory, 1 for a lone leaf
};

// Writes a valid DAT file in one pass: each added file's blocks go straight
// into a large write buffer (consecutive blocks, the last one's next pointer
// 0); `finish` appends a balanced directory B-tree sorted by id (a node of n
// entries has n + 1 children, leaves have branch 0 = 0) and writes the header.
class DatBuilder {
public:
    DatBuilder(DatBuilder&&) noexcept;
    DatBuilder& operator=(DatBuilder&&) noexcept;
    ~DatBuilder();

    static DatResult<DatBuilder> create(const std::filesystem::path& path, const DatBuilderOptions& options = {});

    // Stores one file and returns its directory entry. An empty file gets no
    // block and offset 0. Ids must be unique (checked by finish).
    DatResult<DatFileEntry> add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                     const DatFileOptions& options = {});

    // Stores `stored` as is under a hand-made entry (its offset is filled in
    // unless `stored` is empty): for entries whose flags or size lie.
    DatResult<DatFileEntry> add_stored(DatFileEntry entry, std::span<const std::uint8_t> stored);

    // Writes the directory and the header, then closes the file.
    DatResult<DatBuildSummary> finish() &&;

private:
    struct State;
    explicit DatBuilder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One directory node as stored: 62 branch offsets, an entry count and the
// entries. `declared_count` overrides the count written (entries beyond 61
// do not fit and are dropped).
struct DatNode {
    std::array<std::uint32_t, DAT_NODE_BRANCHES> branches{};
    std::vector<DatFileEntry> entries;
    std::optional<std::uint32_t> declared_count;
};

Bytes encode_dat_header(const DatHeader& header);  // 80 bytes
void encode_dat_entry(ByteWriter& out, const DatFileEntry& entry);  // appends 24 bytes
Bytes encode_dat_node(const DatNode& node);         // 1716 bytes

// The first block boundary after the header (where the builders put data).
std::uint64_t first_block_offset(std::uint32_t block_size);

}  // namespace pak::dat

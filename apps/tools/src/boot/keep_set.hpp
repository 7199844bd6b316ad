// The boot keep set: every file a client needs around the boot landblock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "input/bundle_types.hpp"
#include "dat/resource_source.hpp"
#include "dat/walk.hpp"
#include "run/error.hpp"

namespace pak::tools {

// Portal files every boot pack keeps, whether or not the bundle holds them.
inline constexpr std::array<std::uint32_t, 10> BOOT_FIXED_PORTAL_IDS = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6, 0x14000000,
};

// Low 16 bits of the two per-landblock cell files; 0xFFFE is the landblock info.
inline constexpr std::uint32_t LANDBLOCK_FILE_SUFFIX = 0xFFFF;
inline constexpr std::uint32_t LANDBLOCK_INFO_FILE_SUFFIX = 0xFFFE;

class ExistingShards;

// Lookup of files in the in-memory bundle for the model walk. Holds only a
// reference to the entries, which must outlive it. Bytes a re-bake set
// aside are read back through `shards`.
class BundleSource final : public dat::ResourceSource {
public:
    explicit BundleSource(const BundleEntries& entries, ExistingShards* shards = nullptr)
        : entries_(entries), shards_(shards) {}

    // A copy of the stored bytes, or `Other` "BundleSource: missing <label>:0x<8 hex>".
    dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override;

    // The bytes of `entry`, one of the bundle's: its own, or those read back
    // where a re-bake set them aside. Each file is read back once; its bytes
    // are kept for the source's life, since the packing reads again what the
    // walk read.
    ToolResult<std::span<const std::uint8_t>> bytes_of(const EntryBytes& entry) const;

    // The first failure to read back bytes set aside. The walk takes any
    // failed fetch for a missing file, so its caller must ask.
    const std::optional<ToolError>& read_back_failure() const { return read_back_failure_; }

    // Every key asked for so far, found or not, in the order asked.
    const std::vector<dat::KeepKey>& looked_up() const { return looked_up_; }

private:
    const BundleEntries& entries_;
    ExistingShards* shards_;
    mutable std::vector<dat::KeepKey> looked_up_;
    mutable std::unordered_map<const EntryBytes*, std::vector<std::uint8_t>> read_back_;
    mutable std::optional<ToolError> read_back_failure_;
};

// The landblock numbers (X << 8) | Y around `boot_landblock` (low 16 bits
// used), the landblock itself included: X-1..X+1 outer, Y-1..Y+1 inner,
// dropping those outside the 256 x 256 grid.
std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t boot_landblock);

// Whether building the boot pack around `boot_landblock` reads the bytes of
// the entry at `label`/`file_id` from memory: the landblock files of the
// neighbourhood, which it reads before any walk. The files it walks it reads
// back from the output's shard files where a re-bake set them aside.
bool boot_pack_reads_from_memory(std::string_view label, std::uint32_t file_id, std::uint32_t boot_landblock);

// The keys of every file a client needs around `boot_landblock`: the fixed
// portal files, the landblock files of the neighbourhood, and every model
// placed there with all it depends on. Never fails.
dat::KeepSet compute_boot_keep_set(const BundleEntries& entries, std::uint32_t boot_landblock);

// The same, with the walk reading model files through `models` rather than
// the bundle; landblock info files still come from `entries`.
dat::KeepSet compute_boot_keep_set(const BundleEntries& entries, std::uint32_t boot_landblock,
                                   const dat::ResourceSource& models);

}  // namespace pak::tools

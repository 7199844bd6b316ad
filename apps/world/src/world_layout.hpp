#pragma once

// What a world holds, before any byte of it exists: how many files of each
// kind, under which ids, which landblocks are present and how many interior
// cells each has, and which files are missing or damaged. Everything is a
// pure function of the seed and the scale, so every writer step and every
// record that refers to another file agree without sharing state.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "random_source.hpp"

namespace pak::world {

// The spawn landblock the boot pack starts from (pak-slice's default).
inline constexpr std::uint32_t BOOT_LANDBLOCK = 0xA9B4;

// Portal files every boot pack keeps.
inline constexpr std::uint32_t FIXED_PORTAL_IDS[] = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6, 0x14000000,
};

enum class PortalKind : std::uint8_t {
    GfxObj,          // 0x01: graphics object, lists surfaces
    Setup,           // 0x02: setup model, lists parts
    Animation,       // 0x03
    Palette,         // 0x04
    SurfaceTexture,  // 0x05: lists textures
    Texture,         // 0x06: image, paletted formats name a palette
    Surface,         // 0x08: colour or surface texture + palette
    Wave,            // 0x0A: audio
    Environment,     // 0x0D
    Table,           // 0x0E
    Misc,            // everything else: small opaque records
};

// A run of consecutive portal ids of one kind.
struct PortalRange {
    PortalKind kind = PortalKind::Misc;
    std::uint32_t first_id = 0;
    std::uint32_t count = 0;
};

enum class LocalKind : std::uint8_t { Texture, StringTable, Layout, Font };

struct LocalRange {
    LocalKind kind = LocalKind::Layout;
    std::uint32_t first_id = 0;
    std::uint32_t count = 0;
};

// Per landblock: what its info record and interior cells hold.
struct LandblockPlan {
    bool has_info = false;
    std::uint32_t object_count = 0;
    std::vector<std::uint32_t> building_cells;  // cells of each building
    std::uint32_t dungeon_cells = 0;

    std::uint32_t cell_count() const;
};

class WorldLayout {
public:
    WorldLayout(std::uint64_t seed, double scale);

    std::uint64_t seed() const { return seed_; }
    double scale() const { return scale_; }

    // ---- portal ----
    const std::vector<PortalRange>& portal_ranges() const { return portal_ranges_; }
    // The one range of a kind that has one (every kind but Misc).
    const PortalRange& range_of(PortalKind kind) const;
    // Fixed files outside every range (written in addition to the ranges).
    const std::vector<std::pair<std::uint32_t, PortalKind>>& extra_portal_files() const { return extra_portal_; }
    // The kind whose range holds `id`, if any.
    std::optional<PortalKind> portal_kind_of(std::uint32_t id) const;
    // An id of `kind` to refer to; now and then one that no file has.
    std::uint32_t pick(PortalKind kind, RandomSource& random) const;
    // An existing id of `kind` (for copies of content).
    std::uint32_t pick_existing(PortalKind kind, RandomSource& random) const;
    // A model to place in `landblock`: drawn from the few dozen that its
    // region of the grid uses (towns repeat their houses and trees), and now
    // and then one that no file has.
    std::uint32_t pick_placed(PortalKind kind, std::uint32_t landblock, RandomSource& random) const;
    // The file exists but does not decode as its kind.
    bool is_damaged(std::uint32_t id) const;

    // ---- cell ----
    // Landblock numbers (X << 8) | Y of the square of the grid this world covers.
    std::vector<std::uint32_t> landblocks() const;
    bool is_boot_neighbour(std::uint32_t landblock) const;
    LandblockPlan plan_landblock(std::uint32_t landblock) const;

    // ---- local and core ----
    const std::vector<LocalRange>& local_ranges() const { return local_ranges_; }
    std::uint32_t core_file_count() const { return core_count_; }

    // Scales a count at 1.0 to this world, never below `minimum`.
    std::uint32_t scaled(std::uint32_t at_full_scale, std::uint32_t minimum) const;

private:
    std::uint64_t seed_;
    double scale_;
    std::vector<PortalRange> portal_ranges_;
    std::vector<std::pair<std::uint32_t, PortalKind>> extra_portal_;
    std::vector<LocalRange> local_ranges_;
    std::uint32_t core_count_ = 0;
    std::uint32_t grid_first_x_ = 0;
    std::uint32_t grid_first_y_ = 0;
    std::uint32_t grid_side_ = 0;
};

// Salts that separate the random streams of the different file kinds.
enum class Stream : std::uint64_t {
    Damage = 1,
    Missing,
    Landblock,
    LandblockInfo,
    Terrain,
    InteriorCell,
    PortalFile,
    LocalFile,
    CoreFile,
    Compression,
    Repeat,
};

// A stream of its own for one file (or one decision about it).
RandomSource stream_for(const WorldLayout& layout, Stream stream, std::uint64_t value);
double fraction_for(const WorldLayout& layout, Stream stream, std::uint64_t value);

}  // namespace pak::world

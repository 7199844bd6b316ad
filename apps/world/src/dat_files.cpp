#include "dat_files.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "common/try.hpp"
#include "content.hpp"
#include "dat/dat_writer.hpp"
#include "landblock_records.hpp"

namespace pak::world {
namespace {

// The header of one DAT file, and the timestamp each of its files gets.
struct DatFileSettings {
    std::string label;  // the namespace the file is read into
    std::uint32_t block_size = 0;
    std::uint32_t iteration = 0;  // the header's master_map_id
    std::uint32_t dataset = 0;
    // Called for each file added without a null check, so every settings object must set it.
    std::uint32_t (*timestamp)(std::uint32_t id) = nullptr;
};

constexpr std::uint32_t BASE_TIMESTAMP = 0x4F000000u;

std::uint32_t same_timestamp(std::uint32_t) { return BASE_TIMESTAMP; }
// Only the low 20 bits of the id count: 0x06000123 gives 0x4F000123, and ids that are 0x100000
// apart share a timestamp.
std::uint32_t timestamp_by_id(std::uint32_t id) { return BASE_TIMESTAMP + (id & 0xFFFFF); }

const DatFileSettings PORTAL{.label = "eor/portal", .block_size = 1024, .iteration = 2072, .dataset = 1,
                             .timestamp = timestamp_by_id};
const DatFileSettings CELL{.label = "eor/cell", .block_size = 256, .iteration = 982, .dataset = 2,
                           .timestamp = same_timestamp};
const DatFileSettings LOCAL{.label = "eor/local", .block_size = 1024, .iteration = 1004, .dataset = 3,
                            .timestamp = same_timestamp};

// Adds one file to the DAT file being written, LRS-compressed or not.
using AddFile = std::function<dat::DatResult<void>(std::uint32_t id, const Bytes& bytes, bool lrs_compressed)>;

// Writes the DAT file at `path`: `fill` adds its files in order.
dat::DatResult<NamespaceSummary> write_dat_file(const DatFileSettings& settings, const std::filesystem::path& path,
                                                const std::function<dat::DatResult<void>(const AddFile&)>& fill) {
    PAK_TRY_ASSIGN(auto builder, dat::DatBuilder::create(path, {.block_size = settings.block_size,
                                                                          .master_map_id = settings.iteration,
                                                                          .dataset = settings.dataset}));
    NamespaceSummary summary{.label = settings.label, .path = path};
    const AddFile add = [&](std::uint32_t id, const Bytes& bytes, bool lrs_compressed) -> dat::DatResult<void> {
        summary.count(bytes, lrs_compressed);
        PAK_TRY(builder.add_file(id, bytes, {.lrs_compress = lrs_compressed, .extra_flags = 0,
                                             .timestamp = settings.timestamp(id), .version = 1}));
        return {};
    };
    PAK_TRY(fill(add));
    PAK_TRY_ASSIGN(const auto finished, std::move(builder).finish());
    summary.file_length = finished.file_length;
    return summary;
}

}  // namespace

dat::DatResult<NamespaceSummary> write_portal_dat(const WorldLayout& layout, const std::filesystem::path& path) {
    return write_dat_file(PORTAL, path, [&](const AddFile& add) -> dat::DatResult<void> {
        const auto add_kind = [&](std::uint32_t id, PortalKind kind) {
            const Bytes bytes = portal_file(layout, id, kind);
            // An empty record is never marked for compression, whatever its id would decide; about
            // 1.5% of the opaque records of some kinds are empty.
            return add(id, bytes, !bytes.empty() && portal_lrs_compressed(layout, id, kind));
        };
        for (const auto& range : layout.portal_ranges()) {
            for (std::uint32_t index = 0; index < range.count; ++index) {
                PAK_TRY(add_kind(range.first_id + index, range.kind));
            }
        }
        // These ids come with their own kinds and follow the ranges; one that lies outside every
        // range never becomes a template copy.
        for (const auto& [id, kind] : layout.extra_portal_files()) {
            PAK_TRY(add_kind(id, kind));
        }
        return {};
    });
}

dat::DatResult<NamespaceSummary> write_cell_dat(const WorldLayout& layout, const std::filesystem::path& path) {
    return write_dat_file(CELL, path, [&](const AddFile& add) -> dat::DatResult<void> {
        // Needs no test for empty bytes, because each of the three encoders used here writes at
        // least its header fields.
        const auto add_cell_file = [&](std::uint32_t id, const Bytes& bytes) {
            return add(id, bytes, cell_lrs_compressed(layout, id));
        };
        for (const std::uint32_t landblock : layout.landblocks()) {
            // One plan serves the whole landblock: the terrain record stores whether there is an
            // info record, and that record stores the cell count, so both must agree with the
            // files added below.
            const LandblockPlan plan = layout.plan_landblock(landblock);
            const std::uint32_t base = landblock << 16;
            PAK_TRY(add_cell_file(base | TERRAIN_FILE_SUFFIX, encode_terrain(layout, landblock, plan)));
            if (plan.has_info) {
                PAK_TRY(add_cell_file(base | LANDBLOCK_INFO_FILE_SUFFIX,
                                      encode_landblock_info(layout, landblock, plan)));
            }
            const std::uint32_t cells = plan.cell_count();
            for (std::uint32_t cell = 0; cell < cells; ++cell) {
                // Cell numbers run on from 0x0100, so the third cell is 0x0102. The count must
                // stay at or below 0xFEFE, or the ids would run into the info record at 0xFFFE.
                const std::uint32_t id = base | (FIRST_INTERIOR_CELL + cell);
                PAK_TRY(add_cell_file(id, encode_interior_cell(layout, id)));
            }
        }
        return {};
    });
}

dat::DatResult<NamespaceSummary> write_local_dat(const WorldLayout& layout, const std::filesystem::path& path,
                                                 std::uint32_t patched) {
    std::uint64_t total = 0;
    for (const auto& range : layout.local_ranges()) total += range.count;
    const std::uint64_t stride = patched == 0 ? 0 : std::max<std::uint64_t>(1, total / patched);
    return write_dat_file(LOCAL, path, [&](const AddFile& add) -> dat::DatResult<void> {
        std::uint64_t written = 0;
        std::uint64_t changed = 0;
        for (const auto& range : layout.local_ranges()) {
            for (std::uint32_t index = 0; index < range.count; ++index, ++written) {
                const std::uint32_t id = range.first_id + index;
                Bytes bytes = local_file(layout, id, range.kind);
                if (stride != 0 && changed < patched && written % stride == 0) {
                    bytes.push_back(static_cast<std::uint8_t>(id));
                    ++changed;
                }
                PAK_TRY(add(id, bytes, !bytes.empty() && local_lrs_compressed(layout, id, range.kind)));
            }
        }
        return {};
    });
}

}  // namespace pak::world

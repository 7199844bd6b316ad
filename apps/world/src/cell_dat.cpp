/*
 * Writes the files of each landblock into a DAT file and tallies them in a summary. Each landblock
 * is planned once, its records are encoded from that plan, and one local function decides on
 * compression, counts the bytes and adds the file. The first error ends the run and goes back to
 * the caller.
 */
#include "cell_dat.hpp"

#include "common/try.hpp"
#include "content.hpp"
#include "dat_testing/builders.hpp"
#include "landblock_records.hpp"

namespace pak::world {
namespace {

constexpr std::uint32_t CELL_BLOCK_SIZE = 256;
constexpr std::uint32_t CELL_ITERATION = 982;
constexpr std::uint32_t CELL_DATASET = 2;

}  // namespace

dat::DatResult<NamespaceSummary> write_cell_dat(const WorldLayout& layout, const std::filesystem::path& path) {
    auto builder = dat::testing::DatBuilder::create(
        path, {.block_size = CELL_BLOCK_SIZE, .master_map_id = CELL_ITERATION, .dataset = CELL_DATASET});
    if (!builder) return std::unexpected(builder.error());
    NamespaceSummary summary{.label = "eor/cell", .path = path};
    const auto add = [&](std::uint32_t id, const Bytes& bytes) -> dat::DatResult<void> {
        const bool compressed = cell_lrs_compressed(layout, id);
        summary.count(bytes, compressed);
        auto added = builder->add_file(id, bytes, {.lrs_compress = compressed, .timestamp = 0x4F000000u, .version = 1});
        if (!added) return std::unexpected(added.error());
        return {};
    };
    for (const std::uint32_t landblock : layout.landblocks()) {
        const LandblockPlan plan = layout.plan_landblock(landblock);
        // The landblock number becomes the upper half of its file ids: 0xA9B4 gives 0xA9B40000, so
        // its terrain is 0xA9B4FFFF, its info record 0xA9B4FFFE and its first interior cell
        // 0xA9B40100.
        const std::uint32_t base = landblock << 16;
        if (auto added = add(base | TERRAIN_FILE_SUFFIX, encode_terrain(layout, landblock, plan)); !added) {
            return std::unexpected(added.error());
        }
        if (plan.has_info) {
            if (auto added = add(base | LANDBLOCK_INFO_FILE_SUFFIX, encode_landblock_info(layout, landblock, plan));
                !added) {
                return std::unexpected(added.error());
            }
        }
        const std::uint32_t cells = plan.cell_count();
        for (std::uint32_t cell = 0; cell < cells; ++cell) {
            const std::uint32_t id = base | (FIRST_INTERIOR_CELL + cell);
            PAK_TRY(add(id, encode_interior_cell(layout, id)));
        }
    }
    // Finishing gives up the builder, so every file must have been added by now; the file length
    // comes from its result.
    auto finished = std::move(*builder).finish();
    if (!finished) return std::unexpected(finished.error());
    summary.file_length = finished->file_length;
    return summary;
}

}  // namespace pak::world

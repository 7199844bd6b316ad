/*
 * Builds the portal DAT file from the layout: first the files of every range in order, then the
 * extra ids that lie outside the ranges. Both loops go through one lambda that generates the
 * bytes, counts them and passes them to the builder, so both groups are treated alike. The first
 * failure is returned in place of the summary.
 */
#include "portal_dat.hpp"

#include "common/try.hpp"
#include "content.hpp"
#include "dat_testing/builders.hpp"

namespace pak::world {
namespace {

constexpr std::uint32_t PORTAL_BLOCK_SIZE = 1024;
constexpr std::uint32_t PORTAL_ITERATION = 2072;
constexpr std::uint32_t PORTAL_DATASET = 1;

// Adds the low 20 bits of the id to a fixed base, so the timestamp depends only on the id:
// 0x01000005 gets 0x4F000005.
dat::testing::DatFileOptions file_options(bool lrs_compressed, std::uint32_t id) {
    return {.lrs_compress = lrs_compressed, .extra_flags = 0, .timestamp = 0x4F000000u + (id & 0xFFFFF), .version = 1};
}

}  // namespace

dat::DatResult<NamespaceSummary> write_portal_dat(const WorldLayout& layout, const std::filesystem::path& path) {
    auto builder = dat::testing::DatBuilder::create(
        path, {.block_size = PORTAL_BLOCK_SIZE, .master_map_id = PORTAL_ITERATION, .dataset = PORTAL_DATASET});
    if (!builder) return std::unexpected(builder.error());
    NamespaceSummary summary{.label = "eor/portal", .path = path};
    // Counting before the file is added does no harm, because a failed add discards the whole
    // summary.
    const auto add = [&](std::uint32_t id, PortalKind kind) -> dat::DatResult<void> {
        const Bytes bytes = portal_file(layout, id, kind);
        const bool compressed = !bytes.empty() && portal_lrs_compressed(layout, id, kind);
        summary.count(bytes, compressed);
        auto added = builder->add_file(id, bytes, file_options(compressed, id));
        if (!added) return std::unexpected(added.error());
        return {};
    };
    for (const auto& range : layout.portal_ranges()) {
        for (std::uint32_t index = 0; index < range.count; ++index) {
            PAK_TRY(add(range.first_id + index, range.kind));
        }
    }
    for (const auto& [id, kind] : layout.extra_portal_files()) {
        PAK_TRY(add(id, kind));
    }
    auto finished = std::move(*builder).finish();
    if (!finished) return std::unexpected(finished.error());
    summary.file_length = finished->file_length;
    return summary;
}

}  // namespace pak::world

/*
 * Writes one archive holding the core namespace and then a few patch files for each of three DAT
 * namespaces. Each namespace opens a new summary, and the files that follow are counted into the
 * last one. All summaries name the same path, but only the first receives the length, so adding up
 * the lengths counts the archive once.
 */
#include "core_archive.hpp"

#include <array>

#include "common/try.hpp"
#include "content.hpp"
#include "dat/archive.hpp"
#include "landblock_records.hpp"

namespace pak::world {
namespace {

constexpr std::uint32_t CORE_FIRST_ID = 0x7C000000;
// Per retail namespace: files the DAT file has too, then files only the archive has.
constexpr std::uint32_t PATCHES_SHARED = 3;
constexpr std::uint32_t PATCHES_ARCHIVE_ONLY = 3;

struct PatchPlan {
    const char* label;
    std::uint32_t shared_first_id;        // a run of ids the DAT file holds
    std::uint32_t archive_only_first_id;  // a run of ids it does not
};

std::array<PatchPlan, 3> patch_plans(const WorldLayout& layout) {
    const std::uint32_t boot_cells = BOOT_LANDBLOCK << 16;
    // Interior cells start at 0x0100, so a landblock would need more than 0xEF00 of them to reach
    // the archive-only run at 0xF000.
    return {{
        {"eor/cell", boot_cells | FIRST_INTERIOR_CELL, boot_cells | 0xF000},
        {"eor/local", layout.local_ranges().front().first_id, 0x23F00000},
        {"eor/portal", layout.range_of(PortalKind::Animation).first_id, 0x0EF00000},
    }};
}

}  // namespace

dat::DatResult<std::vector<NamespaceSummary>> write_core_archive(const WorldLayout& layout,
                                                                 const std::filesystem::path& path) {
    auto writer = dat::TmaStreamWriter::create(path);
    if (!writer) return std::unexpected(writer.error());
    std::vector<NamespaceSummary> summaries;
    summaries.push_back({.label = CORE_NAMESPACE, .path = path});
    for (std::uint32_t index = 0; index < layout.core_file_count(); ++index) {
        const std::uint32_t id = CORE_FIRST_ID + index;
        Bytes bytes = core_file(layout, id);
        // Count before adding, because the add call is handed the bytes by move.
        summaries.back().count(bytes, false);
        if (auto added = writer->add(CORE_NAMESPACE, id, 0, std::move(bytes)); !added) {
            return std::unexpected(added.error());
        }
    }
    std::uint32_t tag = 0;
    for (const auto& plan : patch_plans(layout)) {
        summaries.push_back({.label = plan.label, .path = path});
        // The tag feeds the seed of the patch bytes, so reordering the plans changes their
        // content.
        ++tag;
        for (std::uint32_t index = 0; index < PATCHES_SHARED + PATCHES_ARCHIVE_ONLY; ++index) {
            // Indexes 0 to 2 give the shared run; index 3 starts the other run at its first id, 3
            // - 3 = 0 past it.
            const std::uint32_t id = index < PATCHES_SHARED ? plan.shared_first_id + index
                                                            : plan.archive_only_first_id + index - PATCHES_SHARED;
            Bytes bytes = archive_patch_file(layout, tag, id);
            summaries.back().count(bytes, false);
            if (auto added = writer->add(plan.label, id, 0, std::move(bytes)); !added) {
                return std::unexpected(added.error());
            }
        }
    }
    PAK_TRY(std::move(*writer).finish());
    std::error_code error;
    const auto length = std::filesystem::file_size(path, error);
    // A failed size query leaves the length at 0 and does not fail the write.
    summaries.front().file_length = error ? 0 : length;
    return summaries;
}

}  // namespace pak::world

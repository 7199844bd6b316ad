/*
 * Builds the local DAT file by walking the layout's local ranges in order, generating each file's
 * bytes from its id and kind and handing them to a builder. The summary is counted on the way, and
 * its length on disk is filled in last, from what the builder reports when it finishes.
 */
#include "local_dat.hpp"

#include "common/try.hpp"
#include "content.hpp"
#include "dat_testing/builders.hpp"

namespace pak::world {
namespace {

constexpr std::uint32_t LOCAL_BLOCK_SIZE = 1024;
constexpr std::uint32_t LOCAL_ITERATION = 1004;
constexpr std::uint32_t LOCAL_DATASET = 3;

}  // namespace

dat::DatResult<NamespaceSummary> write_local_dat(const WorldLayout& layout, const std::filesystem::path& path) {
    PAK_TRY_ASSIGN(auto builder, dat::testing::DatBuilder::create(path, {.block_size = LOCAL_BLOCK_SIZE,
                                                                          .master_map_id = LOCAL_ITERATION,
                                                                          .dataset = LOCAL_DATASET}));
    NamespaceSummary summary{.label = "eor/local", .path = path};
    for (const auto& range : layout.local_ranges()) {
        for (std::uint32_t index = 0; index < range.count; ++index) {
            const std::uint32_t id = range.first_id + index;
            const Bytes bytes = local_file(layout, id, range.kind);
            // An empty file is never marked as compressed, so the summary's LRS and empty counts
            // do not overlap.
            const bool compressed = !bytes.empty() && local_lrs_compressed(layout, id, range.kind);
            summary.count(bytes, compressed);
            PAK_TRY(builder.add_file(id, bytes, {.lrs_compress = compressed, .timestamp = 0x4F000000u, .version = 1}));
        }
    }
    // finish() consumes the builder, hence the move; no file can be added after it.
    PAK_TRY_ASSIGN(const auto finished, std::move(builder).finish());
    summary.file_length = finished.file_length;
    return summary;
}

}  // namespace pak::world

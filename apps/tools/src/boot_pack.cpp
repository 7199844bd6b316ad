#include "boot_pack.hpp"

#include "boot_keep_set.hpp"
#include "dat/archive.hpp"
#include "common/file_io.hpp"
#include "manifest/manifest.hpp"

namespace pak::tools {
namespace {

ToolError tma_write_error(const std::filesystem::path& path, const dat::DatError& error) {
    return ToolError::tma_write(path, error.display());
}

}  // namespace

ToolResult<manifest::BootPack> write_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                               const OutputLayout& layout) {
    const auto path = layout.boot_pack();
    auto writer = dat::TmaStreamWriter::create(path);
    if (!writer) return std::unexpected(tma_write_error(path, writer.error()));

    const dat::KeepSet keep = compute_boot_keep_set(entries, boot_landblock);

    manifest::BootPack boot_pack;
    boot_pack.url = BOOT_PACK_FILE;
    for (const auto& [key, bytes] : entries) {
        if (!keep.contains(dat::KeepKeyView{key.label, key.file_id})) continue;
        if (auto added = writer->add(key.label, key.file_id, 0, bytes); !added) {
            return std::unexpected(tma_write_error(path, added.error()));
        }
        boot_pack.covers.push_back(manifest::format_shard_key(key.label, key.file_id));
    }
    if (auto finished = std::move(*writer).finish(); !finished) {
        return std::unexpected(tma_write_error(path, finished.error()));
    }

    // The descriptor describes the bytes on disk, not what was meant to be written.
    auto written = read_file(path);
    if (!written) {
        return std::unexpected(ToolError::io("re-read boot pack", path, written.error()));
    }
    boot_pack.size = written->size();
    boot_pack.sha256 = manifest::sha256_hex(*written);
    return boot_pack;
}

}  // namespace pak::tools

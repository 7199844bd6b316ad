#include "boot/boot_pack.hpp"

#include <cerrno>
#include <map>

#include "boot/keep_set.hpp"
#include "common/file_io.hpp"
#include "common/try.hpp"
#include "dat/archive.hpp"
#include "manifest/manifest.hpp"

namespace pak::tools {
namespace {

ToolError tma_write_error(const std::filesystem::path& path, const dat::DatError& error) {
    return ToolError::tma_write(path, error.display());
}

ToolError tma_write_error(const std::filesystem::path& path, const IoError& error) {
    return tma_write_error(path, dat::DatError::io(error));
}

// The temporary file the writer creates. A directory at the final name
// fails here, as creating the file in place would have.
std::expected<std::filesystem::path, IoError> boot_pack_temporary(const OutputDirectory& output,
                                                                  const std::string& name) {
    PAK_TRY_ASSIGN(const int root, output.root(false));
    PAK_TRY_ASSIGN(const EntryStatus status, status_at(root, BOOT_PACK_FILE));
    if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
    PAK_TRY(output.temporary());
    return output.layout().root() / TEMPORARY_DIRECTORY / name;
}

// The keys the boot pack was built from, in bundle order, each with the
// digest of the entry the bundle held there.
ToolResult<std::vector<BootPackFile>> boot_pack_files(const BundleEntries& entries, const dat::KeepSet& keep,
                                                      const BundleSource& source) {
    std::map<BundleKey, bool> kept;
    for (const dat::KeepKey& key : keep) kept[BundleKey{key.label, key.file_id}] = true;
    for (const dat::KeepKey& key : source.looked_up()) kept.try_emplace(BundleKey{key.label, key.file_id}, false);
    std::vector<BootPackFile> files;
    files.reserve(kept.size());
    for (const auto& [key, is_kept] : kept) {
        BootPackFile& file = files.emplace_back(BootPackFile{key.label, key.file_id, is_kept, std::nullopt});
        const auto found = entries.find(key);
        if (found == entries.end()) continue;
        if (const manifest::Digest32* digest = found->second.digest()) {
            file.digest = *digest;
            continue;
        }
        PAK_TRY_ASSIGN(const std::span<const std::uint8_t> bytes, source.bytes_of(found->second));
        file.digest = manifest::Sha256().digest(bytes);
    }
    return files;
}

}  // namespace

ToolResult<StagedBootPack> stage_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                           const OutputDirectory& output, ExistingShards* shards) {
    const auto path = output.layout().boot_pack();
    StagedBootPack staged{{}, output.temporary_name(BOOT_PACK_FILE), {}};
    const auto temporary_path = boot_pack_temporary(output, staged.temporary_name);
    if (!temporary_path) return std::unexpected(tma_write_error(path, temporary_path.error()));
    auto writer = dat::TmaStreamWriter::create(*temporary_path);
    if (!writer) return std::unexpected(tma_write_error(path, writer.error()));

    const BundleSource source(entries, shards);
    const dat::KeepSet keep = compute_boot_keep_set(entries, boot_landblock, source);
    if (source.read_back_failure()) return std::unexpected(*source.read_back_failure());
    PAK_TRY_ASSIGN(staged.built_from, boot_pack_files(entries, keep, source));

    manifest::BootPack& boot_pack = staged.boot_pack;
    boot_pack.url = BOOT_PACK_FILE;
    for (const auto& [key, bytes] : entries) {
        if (!keep.contains(dat::KeepKeyView{key.label, key.file_id})) continue;
        PAK_TRY_ASSIGN(const std::span<const std::uint8_t> readable, source.bytes_of(bytes));
        if (auto added = writer->add(key.label, key.file_id, 0, readable); !added) {
            return std::unexpected(tma_write_error(path, added.error()));
        }
        boot_pack.covers.push_back(manifest::format_shard_key(key.label, key.file_id));
    }
    if (auto finished = std::move(*writer).finish(); !finished) {
        return std::unexpected(tma_write_error(path, finished.error()));
    }

    // The descriptor describes the bytes on disk, not what was meant to be written.
    auto written = read_file(*temporary_path);
    if (!written) {
        return std::unexpected(ToolError::io("re-read boot pack", path, written.error()));
    }
    boot_pack.size = written->size();
    boot_pack.sha256 = manifest::sha256_hex(*written);
    return staged;
}

ToolResult<void> publish_boot_pack(const StagedBootPack& staged, const OutputDirectory& output) {
    auto renamed = [&]() -> IoResult {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        return rename_at(temporary, staged.temporary_name, root, BOOT_PACK_FILE);
    }();
    if (!renamed) return std::unexpected(tma_write_error(output.layout().boot_pack(), renamed.error()));
    return {};
}

ToolResult<manifest::BootPack> write_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                               const OutputDirectory& output) {
    PAK_TRY_ASSIGN(StagedBootPack staged, stage_boot_pack(entries, boot_landblock, output));
    PAK_TRY(publish_boot_pack(staged, output));
    return std::move(staged.boot_pack);
}

}  // namespace pak::tools

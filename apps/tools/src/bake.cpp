#include "bake.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "boot_keep_set.hpp"
#include "common/file_io.hpp"
#include "existing_shards.hpp"
#include "common/try.hpp"
#include "naming.hpp"
#include "timing.hpp"

namespace pak::tools {

std::uint32_t schema_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->manifest.version;
    return std::get<BakeOutputV2>(output).manifest.version;
}

std::uint64_t shard_count_of(const BakeOutput& output) {
    // Schema 1 counts manifest members, schema 2 distinct shard files.
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->member_count;
    return std::get<BakeOutputV2>(output).shard_count;
}

std::uint64_t boot_cover_count_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->boot_cover_count;
    return std::get<BakeOutputV2>(output).boot_cover_count;
}

ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options) {
    switch (options.manifest_version) {
        case 1: return shard_bundle(options);
        case 2: return shard_bundle_v2(options);
        default:
            return std::unexpected(ToolError::validation(fmt::format(
                "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
    }
}

ToolResult<BakeStart> begin_bake(OutputDirectory& output, const PakSliceOptions& options) {
    BakeStart start;
    auto epoch = parse_source_date_epoch(std::getenv(SOURCE_DATE_EPOCH.data()));
    if (!epoch) return std::unexpected(ToolError::validation(std::move(epoch.error())));
    start.source_date_epoch = *epoch;
    PAK_TRY(output.open_for_bake());
    start.rebake = timed("state", [&] { return Rebake::prepare(output, options, start.source_date_epoch); });
    if (start.rebake->unchanged()) return start;
    // A re-bake compares what it reads with the shards already there.
    start.existing_shards = ExistingShards::open(output, options.manifest_version);
    const ReadAgainstOutput check{start.existing_shards.get(),
                                  [&](std::string_view label, std::uint32_t file_id) {
                                      return boot_pack_reads_from_memory(label, file_id, options.boot_landblock);
                                  },
                                  start.rebake->known_in_output()};
    PAK_TRY_ASSIGN(start.bundle, timed("reading", [&] {
                       return read_input_bundle(options, start.existing_shards != nullptr ? &check : nullptr,
                                                start.rebake.get());
                   }));
    PAK_TRY(start.rebake->after_reading(output));
    return start;
}

BakeOutputV1 unchanged_output_v1(const Rebake& rebake) {
    BakeOutputV1 result;
    result.manifest.version = 1;
    result.member_count = rebake.shard_count();
    result.boot_cover_count = rebake.boot_cover_count();
    return result;
}

BakeOutputV2 unchanged_output_v2(const Rebake& rebake) {
    BakeOutputV2 result;
    result.shard_count = rebake.shard_count();
    result.boot_cover_count = rebake.boot_cover_count();
    return result;
}

ToolResult<void> publish_boot_pack_and_manifest(const OutputDirectory& output, const StagedBootPack& boot_pack,
                                                std::string_view json) {
    return publish_boot_pack_and_manifest(output, boot_pack, [json](int fd) { return write_all(fd, json); });
}

ToolResult<void> publish_boot_pack_and_manifest(const OutputDirectory& output, const StagedBootPack& boot_pack,
                                                const ManifestTextWriter& write_text) {
    const std::string temporary_name = output.temporary_name(MANIFEST_FILE);
    auto manifest_failure = [&](const IoError& error) {
        return std::unexpected(ToolError::write_failed(output.layout().manifest(), error));
    };
    const auto staged = [&]() -> IoResult {
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        PAK_TRY_ASSIGN(UniqueFd file, create_file_at(temporary, temporary_name));
        PAK_TRY(write_text(file.get()));
        return file.close();
    }();
    if (!staged) return manifest_failure(staged.error());

    PAK_TRY(publish_boot_pack(boot_pack, output));
    const auto renamed = [&]() -> IoResult {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        PAK_TRY_ASSIGN(const EntryStatus status, status_at(root, MANIFEST_FILE));
        if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
        return rename_at(temporary, temporary_name, root, MANIFEST_FILE);
    }();
    if (!renamed) return manifest_failure(renamed.error());
    return {};
}

}  // namespace pak::tools

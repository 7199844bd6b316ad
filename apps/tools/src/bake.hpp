#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "bundle.hpp"
#include "common/file_io.hpp"
#include "error.hpp"
#include "boot_pack.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "options.hpp"
#include "output_directory.hpp"
#include "rebake.hpp"

namespace pak::tools {

// What a schema 1 run returns: its manifest, whose members went straight
// into its text and are not kept, and how many there were.
struct BakeOutputV1 {
    manifest::Manifest manifest;
    std::uint64_t member_count = 0;
    std::uint64_t boot_cover_count = 0;
};

// What a schema 2 run returns besides its manifest.
struct BakeOutputV2 {
    manifest::ManifestV2 manifest;
    std::uint64_t shard_count = 0;       // distinct shard files written
    std::uint64_t boot_cover_count = 0;  // entries of the boot pack
};

// The result of one successful pipeline run.
using BakeOutput = std::variant<BakeOutputV1, BakeOutputV2>;

// The three numbers of the driver's summary line.
std::uint32_t schema_of(const BakeOutput& output);
std::uint64_t shard_count_of(const BakeOutput& output);
std::uint64_t boot_cover_count_of(const BakeOutput& output);

// Runs the pipeline that `options.manifest_version` selects.
ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options);

// Schema 1: shards/<sha256>.bin, boot.tma and a manifest listing every entry.
ToolResult<BakeOutputV1> shard_bundle(const PakSliceOptions& options);

// Schema 2: prefixed shards, boot.tma, convention links, namespace catalogs
// and a small manifest with URL templates.
ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options);

// What the first steps of a bake give the rest of it.
struct BakeStart {
    InputBundle bundle;
    // A re-bake's view of the shards already there, which the boot pack
    // reads back the bytes set aside from.
    std::unique_ptr<ExistingShards> existing_shards;
    std::optional<std::int64_t> source_date_epoch;  // the stamp to use instead of the clock
    // What the state of the previous run spares this one. When it says the
    // output is unchanged, nothing was read and nothing is to be written.
    std::unique_ptr<Rebake> rebake;
};

// The result of a run that found the output holding its release already.
BakeOutputV1 unchanged_output_v1(const Rebake& rebake);
BakeOutputV2 unchanged_output_v2(const Rebake& rebake);

// The first two steps of both pipelines: SOURCE_DATE_EPOCH checked (before
// anything is created), the output directory made, locked and rid of a
// killed run's leftovers, then the bundle read, as far as the state of the
// previous run leaves anything to read.
ToolResult<BakeStart> begin_bake(OutputDirectory& output, const PakSliceOptions& options);

// The last step of both pipelines: the staged boot pack and manifest.json go
// into place together. The manifest is written under its temporary name
// first, so that only two renames stand between the old pair and the new
// one; a run killed before them leaves the previous pair, which agree.
ToolResult<void> publish_boot_pack_and_manifest(const OutputDirectory& output, const StagedBootPack& boot_pack,
                                                std::string_view json);
// The same with the manifest's text written by `write_text` into the open
// file it is given, for a text too long to make whole first.
using ManifestTextWriter = std::function<IoResult(int fd)>;
ToolResult<void> publish_boot_pack_and_manifest(const OutputDirectory& output, const StagedBootPack& boot_pack,
                                                const ManifestTextWriter& write_text);

}  // namespace pak::tools

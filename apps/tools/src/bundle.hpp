#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_types.hpp"
#include "dat/database.hpp"
#include "error.hpp"
#include "manifest/manifest.hpp"
#include "options.hpp"

namespace pak::tools {

// Every file of the run, and the iteration numbers of the DAT files read.
struct InputBundle {
    BundleEntries entries;
    manifest::ManifestSource source;
};

// The bundle of a run: the archive of --input and/or the DAT files of
// --eor-portal, --eor-cell and --eor-local, the DAT files laid over the archive.
ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options);

// Every entry of one archive not flagged as skipped; the iteration numbers stay 0.
ToolResult<InputBundle> read_from_tma(const std::filesystem::path& path);

// Every file of whichever DAT files the options name, under "eor/portal",
// "eor/cell" and "eor/local", with their iteration numbers.
ToolResult<InputBundle> read_from_canonical_dats(const PakSliceOptions& options);

// Adds every file of one opened DAT file under `label`, replacing entries of
// the same key.
ToolResult<void> ingest_dat_into(const dat::DatDatabase& database, std::string_view label, BundleEntries& entries);

}  // namespace pak::tools

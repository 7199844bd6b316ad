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
#include "memory_budget.hpp"
#include "options.hpp"

namespace pak::tools {

// Every file of the run, and the iteration numbers of the DAT files read.
struct InputBundle {
    BundleEntries entries;
    manifest::ManifestSource source;
};

// The bundle of a run: the archive of --input and/or the DAT files of
// --eor-portal, --eor-cell and --eor-local, the DAT files laid over the archive.
// The bundle is held to the default memory budget of the process.
ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options);
// The same, held to `budget`: an entry that does not fit in what is left of
// it ends the reading before its bytes are allocated.
ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options, MemoryBudget& budget);

// Every entry of one archive not flagged as skipped; the iteration numbers stay 0.
ToolResult<InputBundle> read_from_tma(const std::filesystem::path& path, MemoryBudget& budget);

// Every file of whichever DAT files the options name, under "eor/portal",
// "eor/cell" and "eor/local", with their iteration numbers.
ToolResult<InputBundle> read_from_canonical_dats(const PakSliceOptions& options, MemoryBudget& budget);

// Adds every file of one opened DAT file (read from `path`) under `label`,
// replacing entries of the same key.
ToolResult<void> ingest_dat_into(const dat::DatDatabase& database, std::string_view label,
                                 const std::filesystem::path& path, BundleEntries& entries, MemoryBudget& budget);

}  // namespace pak::tools

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_types.hpp"
#include "entry_arena.hpp"
#include "existing_shards.hpp"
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
    // The memory most entries' bytes are views of.
    std::vector<EntryArena> arenas;
};

// The bundle of a run: the archive of --input and/or the DAT files of
// --eor-portal, --eor-cell and --eor-local, the DAT files laid over the archive.
// The bundle is held to the default memory budget of the process.
// With `check`, a re-bake's: each DAT file's entries are compared with the
// output's shard files as they are read, and what the output holds and no
// later step reads is set aside (see ReadAgainstOutput).
ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options,
                                          const ReadAgainstOutput* check = nullptr);
// The same, held to `budget`: an entry that does not fit in what is left of
// it ends the reading before its bytes are allocated.
ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options, MemoryBudget& budget,
                                          const ReadAgainstOutput* check = nullptr);

}  // namespace pak::tools

// The bundle: the archive and the DAT files read and laid over each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/bundle_types.hpp"
#include "input/entry_arena.hpp"
#include "input/existing_shards.hpp"
#include "input/input_files.hpp"
#include "dat/database.hpp"
#include "run/error.hpp"
#include "manifest/manifest.hpp"
#include "input/memory_budget.hpp"

namespace pak::tools {

// Every file of the run, and the iteration numbers of the DAT files read.
struct InputBundle {
    BundleEntries entries;
    manifest::ManifestSource source;
    // The memory most entries' bytes are views of.
    std::vector<EntryArena> arenas;
};

// What a re-bake knows of its inputs from its last run, and learns of them
// as it reads them: an input it knows is not read, its entries come from
// the plan instead; every input read is shown to the plan before the
// inputs are laid over each other.
class InputPlan {
public:
    virtual ~InputPlan() = default;
    // Whether the entries of the input of `role` are known without reading it.
    virtual bool known(InputRole role) const = 0;
    // Fills the empty map with the known entries of the input of `role`,
    // and a DAT file's iteration number.
    virtual void fill(InputRole role, BundleEntries& entries, std::uint32_t& iteration) = 0;
    // The entries read from the input of `role`, in the maps of the parts
    // it was read in (each in bundle order), and its iteration number.
    virtual void read(InputRole role, std::span<BundleEntries* const> parts, std::uint32_t iteration) = 0;
};

// The bundle of a run: the archive of --input and/or the DAT files of
// --eor-portal, --eor-cell and --eor-local, the DAT files laid over the archive.
// The bundle is held to the default memory budget of the process.
// With `check`, a re-bake's: each DAT file's entries are compared with the
// output's shard files as they are read, and what the output holds and no
// later step reads is set aside (see ReadAgainstOutput). With `plan`, the
// inputs it knows are not read (see InputPlan).
ToolResult<InputBundle> read_input_bundle(const InputFiles& files,
                                          const ReadAgainstOutput* check = nullptr, InputPlan* plan = nullptr);
// The same, held to `budget`: an entry that does not fit in what is left of
// it ends the reading before its bytes are allocated.
ToolResult<InputBundle> read_input_bundle(const InputFiles& files, MemoryBudget& budget,
                                          const ReadAgainstOutput* check = nullptr, InputPlan* plan = nullptr);

}  // namespace pak::tools

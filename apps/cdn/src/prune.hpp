#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Removes from an output directory what neither manifest.json nor any
// catalog refers to: shard files, convention links, leftovers of killed
// bakes, and the directories that leaves empty. Holds the bake's lock on the
// directory while it works, and removes nothing unless the manifest and every
// catalog read and pass their checks. True when everything listed was removed.
CdnResult<bool> run_prune(const PruneOptions& options);

}  // namespace pak::cdn

#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Compares two stores entry by entry and prints what changed and what NEW
// costs to ship: the shard files it needs that OLD lacks, and those of OLD it
// no longer references, and every file to upload (the shards, and the
// catalogs, boot.tma and manifest.json where their bytes changed). OLD may be
// an empty or missing directory: then everything is new. True unless the
// work failed, or with `exit_code` when the stores differ.
CdnResult<bool> run_diff(const DiffOptions& options);

}  // namespace pak::cdn

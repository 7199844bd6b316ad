#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Removes from a store in an S3 bucket the objects under shards/ and
// manifest/ that neither the current manifest, its catalogs nor the release
// files refer to and that are older than the keep duration (a week unless
// given), with multi-object deletes of up to 1,000 keys. Removes nothing
// unless the manifest and every catalog read and pass their checks.
CdnResult<bool> run_prune_bucket(const PruneOptions& options);

}  // namespace pak::cdn

#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Uploads a baked directory into an S3 bucket so that every manifest a
// client can read there finds all it refers to: the shards the bucket lacks
// and beside them the convention links as server-side copies, each once its
// shard is stored, then the catalogs, boot.tma, manifest.json and last the
// release files. A store of the
// immutable layout sends its release directory after the shards and links,
// then the fixed-name copies, and manifest.json last. True when all arrived.
CdnResult<bool> run_publish(const PublishOptions& options);

}  // namespace pak::cdn

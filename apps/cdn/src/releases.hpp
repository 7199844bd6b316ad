#pragma once

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Lists a store's history, newest first: each release a channel's root
// switched to, marked where it is a channel's current one, with its size,
// what changed from the one before it in its channel, and "pruned" where its
// release directory is gone.
CdnResult<bool> run_releases(const ReleasesOptions& options);

}  // namespace pak::cdn

#pragma once

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Serves an older release of a channel again, as a roll forward: the
// channel's root names the release directory's files again, and in a signed
// store a new release file with a sequence above every earlier one and a
// fresh expiry vouches for them. Refused when a file the release needs is
// gone. Holds the bake's lock; the switch is one rename of the root.
CdnResult<bool> run_rollback(const RollbackOptions& options);

// Makes one channel's current release another's, as rollback does.
CdnResult<bool> run_promote(const PromoteOptions& options);

}  // namespace pak::cdn

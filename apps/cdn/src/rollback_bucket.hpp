#pragma once

#include <cstdint>
#include <optional>

#include "options.hpp"
#include "report.hpp"
#include "signing/keys.hpp"

namespace pak::cdn {

// Rollback in a bucket: the channel's root names the older release's
// objects again, after every object it needs was found there; in a signed
// bucket a new release file (and its signature) goes up first, with a
// sequence above every one its roots and history name, then the root, by one
// upload. A history entry follows.
CdnResult<bool> run_bucket_rollback(const RollbackOptions& options, const std::optional<signing::SecretKey>& key,
                                    std::int64_t signed_at);

// Promote in a bucket: channel `to` serves channel `from`'s current release,
// checked and signed as a rollback is, by one upload of its root.
CdnResult<bool> run_bucket_promote(const PromoteOptions& options, const std::optional<signing::SecretKey>& key,
                                   std::int64_t signed_at);

}  // namespace pak::cdn

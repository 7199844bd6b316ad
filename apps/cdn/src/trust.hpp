#pragma once

#include <expected>
#include <optional>
#include <string>

#include "client/release.hpp"
#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// The trusted key read from its file or its base64 line, with the lowest
// sequence accepted and the highest the trust state has seen signed by it.
CdnResult<client::TrustOptions> trust_options(const TrustArguments& arguments);

// Raises the trust state's sequence of the key to that of a release whose
// signature checked out; nothing without --trust-state.
CdnResult<void> remember_release(const TrustArguments& arguments, const std::optional<client::CheckedRelease>& release);

}  // namespace pak::cdn

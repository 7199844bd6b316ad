#pragma once

#include <expected>
#include <string>

#include "client/release.hpp"
#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// The trusted key read from its file or its base64 line, with the lowest
// sequence accepted.
CdnResult<client::TrustOptions> trust_options(const TrustArguments& arguments);

}  // namespace pak::cdn

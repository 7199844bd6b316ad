#pragma once

#include <expected>
#include <string>

#include "client/release.hpp"
#include "options.hpp"

namespace pak::cdn {

// The trusted key read from its file or its base64 line, with the lowest
// sequence accepted.
std::expected<client::TrustOptions, std::string> trust_options(const TrustArguments& arguments);

}  // namespace pak::cdn

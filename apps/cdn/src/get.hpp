#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Fetches one entry, checks it against its digest and size, and writes its
// bytes to standard output or the output file; nothing is written when any
// step fails.
CdnResult<void> run_get(const GetOptions& options);

}  // namespace pak::cdn

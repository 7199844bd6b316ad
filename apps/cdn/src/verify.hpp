#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "report.hpp"

namespace pak::cdn {

// Checks a whole store as a client would read it and prints the findings and
// a summary line (or one JSON document). True when no problem was found; an
// error when the store could not be checked at all (no readable manifest).
CdnResult<bool> run_verify(const VerifyOptions& options);

}  // namespace pak::cdn

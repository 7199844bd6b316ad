#pragma once

#include <expected>
#include <string>

#include "options.hpp"

namespace pak::cdn {

// Checks a whole store as a client would read it and prints the findings and
// a summary line (or one JSON document). True when no problem was found; an
// error when the store could not be checked at all (no readable manifest).
std::expected<bool, std::string> run_verify(const VerifyOptions& options);

}  // namespace pak::cdn

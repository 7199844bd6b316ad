#pragma once

#include <expected>
#include <string>

#include "options.hpp"

namespace pak::cdn {

// Compares two stores entry by entry and prints what changed and what NEW
// costs to ship: the shard files it needs that OLD lacks, and those of OLD it
// no longer references. True unless the work failed.
std::expected<bool, std::string> run_diff(const DiffOptions& options);

}  // namespace pak::cdn

#pragma once

#include <cstdint>
#include <optional>

#include "run/error.hpp"
#include "options.hpp"

namespace pak::tools {

// Opens the secret key of --sign-key, asking for its password when it is
// encrypted; nothing without the option.
ToolResult<void> open_signing_key(PakSliceOptions& options);

// The last step of a bake, after manifest.json, while the bake still holds
// the directory's lock: with a key, signs the new release (release.json,
// then its signature); without one, removes release files that no longer
// match the bake, saying so on standard error.
ToolResult<void> finish_release(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch);

}  // namespace pak::tools

// A channel's bake: the channel's root switched to the new release directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "manifest/release.hpp"
#include "manifest/v2.hpp"
#include "release/signing.hpp"
#include "run/error.hpp"

namespace pak::tools {

// With the release directory `manifest` names in place: makes `manifest`
// the root of `channel` (channels/<channel>/manifest.json) by one rename,
// with a key after signing it for that channel with the next store-wide
// sequence. manifest.json, the fixed names and the links are left to the
// default channel. Returns the release signed, nothing without a key.
ToolResult<std::optional<manifest::Release>> switch_channel(const SigningOptions& options,
                                                            const std::filesystem::path& output,
                                                            const std::optional<std::int64_t>& source_date_epoch,
                                                            std::string_view channel,
                                                            const manifest::ManifestV2& manifest);

}  // namespace pak::tools

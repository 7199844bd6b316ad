#include "release/channel.hpp"

#include <fmt/format.h>

#include "client/channel_root.hpp"
#include "common/try.hpp"

namespace pak::tools {

ToolResult<std::optional<manifest::Release>> switch_channel(const SigningOptions& options,
                                                            const std::filesystem::path& output,
                                                            const std::optional<std::int64_t>& source_date_epoch,
                                                            std::string_view channel,
                                                            const manifest::ManifestV2& manifest) {
    PAK_TRY_ASSIGN(auto directory, open_release_store(output));
    manifest::ManifestV2 root = manifest;
    root.release.reset();
    const std::string text = manifest::to_json(root);
    auto switched = client::switch_channel_root(*directory, channel, text, options.signing_key.get(),
                                                release_timing(options, source_date_epoch));
    if (!switched) {
        return std::unexpected(ToolError::validation(fmt::format("channel {}: {}", channel, switched.error().display())));
    }
    return std::move(switched->signed_release);
}

}  // namespace pak::tools

#include "release/signing.hpp"

#include <ctime>
#include <fmt/format.h>

#include "client/directory_source.hpp"
#include "client/release_writer.hpp"
#include "signing/key_file.hpp"
#include "signing/keys.hpp"

namespace pak::tools {

ToolResult<void> open_signing_key(SigningOptions& options) {
    if (!options.sign_key) return {};
    auto key = signing::load_secret_key(*options.sign_key, options.sign_password_file, "--sign-password-file");
    if (!key) return std::unexpected(ToolError::validation(key.error()));
    options.signing_key = std::make_shared<const signing::SecretKey>(std::move(*key));
    return {};
}

ToolResult<void> finish_release(const SigningOptions& options, const std::filesystem::path& output,
                                const std::optional<std::int64_t>& source_date_epoch) {
    auto directory = client::DirectorySource::open(output.native());
    if (!directory) return std::unexpected(ToolError::validation(directory.error().display()));
    if (options.signing_key) {
        const std::int64_t signed_at = source_date_epoch.value_or(static_cast<std::int64_t>(std::time(nullptr)));
        auto release = client::sign_release(**directory, *options.signing_key, {signed_at, options.sign_expires_in_days});
        if (!release) return std::unexpected(ToolError::validation(fmt::format("signing: {}", release.error().display())));
        fmt::print("pak-slice: signed release {} with key {}, expires {}\n", release->sequence,
                   signing::key_id_text(options.signing_key->key_id()), release->expires);
        return {};
    }
    auto stale = client::remove_stale_release(**directory);
    if (!stale) return std::unexpected(ToolError::validation(fmt::format("release: {}", stale.error().display())));
    if (*stale == client::StaleRelease::Removed) {
        fmt::print(stderr, "pak-slice: removed release.json and release.json.minisig: they no longer match this "
                           "bake; sign it again (pak-cdn sign, or pak-slice --sign-key)\n");
    }
    return {};
}

}  // namespace pak::tools

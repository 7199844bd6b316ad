#include "release/signing.hpp"

#include <ctime>
#include <fmt/format.h>

#include "client/directory_source.hpp"
#include "client/release_writer.hpp"
#include "common/try.hpp"
#include "signing/key_file.hpp"
#include "signing/keys.hpp"

namespace pak::tools {

ToolResult<std::unique_ptr<client::DirectorySource>> open_release_store(const std::filesystem::path& output) {
    auto directory = client::DirectorySource::open(output.native());
    if (!directory) return std::unexpected(ToolError::validation(directory.error().display()));
    return std::move(*directory);
}

client::ReleaseTiming release_timing(const SigningOptions& options, const std::optional<std::int64_t>& source_date_epoch) {
    const std::int64_t signed_at = source_date_epoch.value_or(static_cast<std::int64_t>(std::time(nullptr)));
    return {signed_at, options.sign_expires_in_days};
}

ToolResult<void> open_signing_key(SigningOptions& options) {
    if (!options.sign_key) return {};
    auto key = signing::load_secret_key(*options.sign_key, options.sign_password_file, "--sign-password-file");
    if (!key) return std::unexpected(ToolError::validation(key.error()));
    options.signing_key = std::make_shared<const signing::SecretKey>(std::move(*key));
    return {};
}

namespace {

void report_signed(const SigningOptions& options, const manifest::Release& release) {
    fmt::print("pak-slice: signed release {} with key {}, expires {}\n", release.sequence,
               signing::key_id_text(options.signing_key->key_id()), release.expires);
}

ToolResult<void> remove_stale_fixed_release(client::DirectorySource& directory, bool signed_immutable) {
    auto stale = client::remove_stale_release(directory);
    if (!stale) return std::unexpected(ToolError::validation(fmt::format("release: {}", stale.error().display())));
    if (*stale != client::StaleRelease::Removed) return {};
    if (signed_immutable) {
        fmt::print(stderr, "pak-slice: removed release.json and release.json.minisig: they no longer match this "
                           "bake, whose signed release is the one manifest.json names\n");
    } else {
        fmt::print(stderr, "pak-slice: removed release.json and release.json.minisig: they no longer match this "
                           "bake; sign it again (pak-cdn sign, or pak-slice --sign-key)\n");
    }
    return {};
}

}  // namespace

ToolResult<std::optional<manifest::Release>> sign_before_switch(const SigningOptions& options,
                                                                const std::filesystem::path& output,
                                                                const std::optional<std::int64_t>& source_date_epoch,
                                                                manifest::ManifestV2& manifest) {
    if (!options.signing_key) return std::nullopt;
    PAK_TRY_ASSIGN(auto directory, open_release_store(output));
    manifest.release.reset();
    const std::string text = manifest::to_json(manifest);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = client::write_immutable_release(*directory, bytes, *options.signing_key,
                                                   release_timing(options, source_date_epoch));
    if (!written) return std::unexpected(ToolError::validation(fmt::format("signing: {}", written.error().display())));
    manifest.release = std::move(written->pointer);
    return std::move(written->release);
}

ToolResult<void> finish_release(const SigningOptions& options, const std::filesystem::path& output,
                                const std::optional<std::int64_t>& source_date_epoch,
                                const std::optional<manifest::Release>& signed_release) {
    PAK_TRY_ASSIGN(auto directory, open_release_store(output));
    if (signed_release) {
        report_signed(options, *signed_release);
        return remove_stale_fixed_release(*directory, true);
    }
    if (options.signing_key) {
        auto release = client::sign_release(*directory, *options.signing_key, release_timing(options, source_date_epoch));
        if (!release) return std::unexpected(ToolError::validation(fmt::format("signing: {}", release.error().display())));
        report_signed(options, *release);
        return {};
    }
    return remove_stale_fixed_release(*directory, false);
}

}  // namespace pak::tools

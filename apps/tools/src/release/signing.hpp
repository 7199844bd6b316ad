// The bake's last step on the release file: signing the new release, or dropping a stale one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "client/directory_source.hpp"
#include "client/release_writer.hpp"
#include "manifest/release.hpp"
#include "manifest/v2.hpp"
#include "run/error.hpp"

namespace pak::signing {
class SecretKey;
}

namespace pak::tools {

// Signing the release as the bake's last step (--sign-key and its company).
struct SigningOptions {
    std::optional<std::filesystem::path> sign_key;
    std::optional<std::filesystem::path> sign_password_file;
    std::uint32_t sign_expires_in_days = 30;
    // The key itself, opened by the driver before the bake starts, so that a
    // wrong password costs no bake.
    std::shared_ptr<const signing::SecretKey> signing_key;
};

// The output directory as the release files are read and written in it.
ToolResult<std::unique_ptr<client::DirectorySource>> open_release_store(const std::filesystem::path& output);

// When a release of this run is signed: at SOURCE_DATE_EPOCH, else now.
client::ReleaseTiming release_timing(const SigningOptions& options, const std::optional<std::int64_t>& source_date_epoch);

// Opens the secret key of --sign-key, asking for its password when it is
// encrypted; nothing without the option.
ToolResult<void> open_signing_key(SigningOptions& options);

// In the immutable layout with a key, before the switch: signs the release
// `manifest` describes (its boot pack and catalogs in place in their
// release directory of `output` already), writes the release file and its
// signature there, and points the manifest's "release" member at them.
// Returns the release, or nothing without a key.
ToolResult<std::optional<manifest::Release>> sign_before_switch(const SigningOptions& options,
                                                                const std::filesystem::path& output,
                                                                const std::optional<std::int64_t>& source_date_epoch,
                                                                manifest::ManifestV2& manifest);

// The last step of a bake of `output`, after manifest.json, while the bake
// still holds the directory's lock: with a key, signs the new release
// (release.json, then its signature; where sign_before_switch signed it
// already, `signed_release`, only says so); without one, removes release
// files that no longer match the bake, saying so on standard error.
ToolResult<void> finish_release(const SigningOptions& options, const std::filesystem::path& output,
                                const std::optional<std::int64_t>& source_date_epoch,
                                const std::optional<manifest::Release>& signed_release = std::nullopt);

}  // namespace pak::tools

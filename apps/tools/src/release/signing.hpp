// The bake's last step on the release file: signing the new release, or dropping a stale one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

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

// Opens the secret key of --sign-key, asking for its password when it is
// encrypted; nothing without the option.
ToolResult<void> open_signing_key(SigningOptions& options);

// The last step of a bake of `output`, after manifest.json, while the bake
// still holds the directory's lock: with a key, signs the new release
// (release.json, then its signature); without one, removes release files
// that no longer match the bake, saying so on standard error.
ToolResult<void> finish_release(const SigningOptions& options, const std::filesystem::path& output,
                                const std::optional<std::int64_t>& source_date_epoch);

}  // namespace pak::tools

#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "signing/keys.hpp"

namespace pak::signing {

// Reads and parses a public key file.
std::expected<PublicKey, std::string> load_public_key(const std::filesystem::path& path);

// Reads a secret key file and opens it, asking for its password when it is
// encrypted: from `password_file` when given (its first line), else from the
// terminal without echo; without a terminal the error names
// `password_option`, the caller's option for the file. A key file (or password file) that anyone but its
// owner may read or change is refused, with the command that fixes it. The
// password is never kept beyond this call.
std::expected<SecretKey, std::string> load_secret_key(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& password_file,
                                                      std::string_view password_option);

}  // namespace pak::signing

/*
 * Turns the trust arguments of a command into the client's options, reporting a key that cannot be
 * loaded or parsed as a Setting error.
 */
#include "trust.hpp"

#include "signing/key_file.hpp"

namespace pak::cdn {

CdnResult<client::TrustOptions> trust_options(const TrustArguments& arguments) {
    client::TrustOptions trust;
    trust.min_sequence = arguments.min_sequence;
    // The key file wins when both forms are given, and the base64 text is then not parsed. With
    // neither, trusted_key keeps its default.
    if (!arguments.key_file.empty()) {
        auto key = signing::load_public_key(arguments.key_file);
        if (!key) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Setting, key.error()));
        trust.trusted_key = *key;
    } else if (!arguments.key_base64.empty()) {
        auto key = signing::parse_public_key_base64(arguments.key_base64);
        if (!key) {
            return std::unexpected(
                client::ClientError::of(client::ClientError::Kind::Setting, "--trusted-key-string: " + key.error()));
        }
        trust.trusted_key = *key;
    }
    return trust;
}

}  // namespace pak::cdn

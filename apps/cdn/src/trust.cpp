#include "trust.hpp"

#include "client/trust_state.hpp"
#include "common/try.hpp"
#include "signing/key_file.hpp"

namespace pak::cdn {

CdnResult<client::TrustOptions> trust_options(const TrustArguments& arguments) {
    client::TrustOptions trust;
    trust.min_sequence = arguments.min_sequence;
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
    // The parser lets --trust-state through only with a key.
    if (!arguments.state_file.empty() && trust.trusted_key) {
        PAK_TRY_ASSIGN(const client::TrustState state, client::TrustState::load(arguments.state_file));
        trust.seen_sequence = state.highest(signing::key_id_text(trust.trusted_key->key_id));
    }
    return trust;
}

CdnResult<void> remember_release(const TrustArguments& arguments, const std::optional<client::CheckedRelease>& release) {
    if (arguments.state_file.empty() || !release || release->trust != client::ReleaseTrust::Verified) return {};
    PAK_TRY_ASSIGN(client::TrustState state, client::TrustState::load(arguments.state_file));
    return state.remember(release->key_id, release->release.sequence);
}

}  // namespace pak::cdn

#include "client/release.hpp"

#include <chrono>
#include <fmt/format.h>

#include "client/client.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/layout.hpp"
#include "signing/signature.hpp"

namespace pak::client {
namespace {

using manifest::RELEASE_FILE;
using manifest::RELEASE_SIGNATURE_FILE;

std::unexpected<ClientError> failure(std::string_view path, std::string message) {
    return std::unexpected(ClientError::at(ClientError::Kind::Mismatch, std::string(path), std::move(message)));
}

std::string comment_mismatch(const manifest::Release& release) {
    return fmt::format("its trusted comment does not repeat the sequence {} and the expiry {} of release.json",
                       release.sequence, release.expires);
}

std::expected<std::optional<CheckedRelease>, ClientError> read_signed(Source& source, const TrustOptions& trust,
                                                                      std::int64_t now) {
    const signing::PublicKey& key = *trust.trusted_key;
    auto signature_bytes = source.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!signature_bytes) {
        if (signature_bytes.error().kind == FetchError::Kind::Missing) {
            return failure(RELEASE_SIGNATURE_FILE,
                           fmt::format("{}: the store carries no release signed by the trusted key",
                                       signature_bytes.error().message));
        }
        return std::unexpected(error_at(std::string(RELEASE_SIGNATURE_FILE), signature_bytes.error()));
    }
    auto signature = signing::parse_signature(*signature_bytes);
    if (!signature) return failure(RELEASE_SIGNATURE_FILE, signature.error());
    auto text = source.fetch(RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    if (!text) return std::unexpected(error_at(std::string(RELEASE_FILE), text.error()));
    if (auto verified = signing::verify_signature(key, *text, *signature); !verified) {
        return failure(RELEASE_SIGNATURE_FILE, verified.error());
    }
    auto release = manifest::parse_release(*text);
    if (!release) return failure(RELEASE_FILE, release.error());
    if (!manifest::trusted_comment_matches(signature->trusted_comment, *release)) {
        return failure(RELEASE_SIGNATURE_FILE, comment_mismatch(*release));
    }
    // parse_release checked the stamp's form.
    if (parse_utc_stamp(release->expires).value_or(0) <= now) {
        return failure(RELEASE_FILE, fmt::format("release {} expired at {}", release->sequence, release->expires));
    }
    if (release->sequence < trust.min_sequence) {
        return failure(RELEASE_FILE, fmt::format("release {} is older than the lowest sequence accepted, {}",
                                                 release->sequence, trust.min_sequence));
    }
    if (release->sequence < trust.seen_sequence) {
        return failure(RELEASE_FILE, fmt::format("release {} is older than release {}, which this client has "
                                                 "already trusted (its trust state): a rollback",
                                                 release->sequence, trust.seen_sequence));
    }
    return CheckedRelease{std::move(*release), ReleaseTrust::Verified, signing::key_id_text(key.key_id), ""};
}

std::expected<std::optional<CheckedRelease>, ClientError> read_unchecked(Source& source) {
    auto text = source.fetch(RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    if (!text) {
        if (text.error().kind == FetchError::Kind::Missing) return std::nullopt;
        return std::unexpected(error_at(std::string(RELEASE_FILE), text.error()));
    }
    auto release = manifest::parse_release(*text);
    if (!release) return failure(RELEASE_FILE, release.error());
    auto signature = source.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!signature && signature.error().kind != FetchError::Kind::Missing) {
        return std::unexpected(error_at(std::string(RELEASE_SIGNATURE_FILE), signature.error()));
    }
    if (!signature) return CheckedRelease{std::move(*release), ReleaseTrust::Unsigned, "", ""};
    CheckedRelease checked{std::move(*release), ReleaseTrust::NotChecked, "", ""};
    auto parsed = signing::parse_signature(*signature);
    if (!parsed) {
        checked.signature_problem = parsed.error();
    } else if (!manifest::trusted_comment_matches(parsed->trusted_comment, checked.release)) {
        checked.signature_problem = comment_mismatch(checked.release);
    }
    return checked;
}

}  // namespace

std::expected<std::optional<CheckedRelease>, ClientError> read_release(Source& source, const TrustOptions& trust,
                                                                       std::int64_t now) {
    if (trust.trusted_key) return read_signed(source, trust, now);
    return read_unchecked(source);
}

std::string not_the_listed_file(const manifest::Release& release, std::string_view figures) {
    // What a mismatch means comes first; the figures that show it follow.
    return fmt::format("not the file release {} vouches for, so the store is mid-publish or mixes two releases ({})",
                       release.sequence, figures);
}

std::optional<std::string> release_problem(const manifest::Release& release, std::string_view path,
                                           std::span<const std::uint8_t> bytes) {
    const manifest::ReleaseFile* listed = manifest::find_release_file(release, path);
    if (listed == nullptr) return std::string("not listed in release.json");
    const auto not_the_file = [&](std::string_view figures) { return not_the_listed_file(release, figures); };
    if (bytes.size() != listed->size) {
        return not_the_file(fmt::format("{} bytes, release.json says {}", bytes.size(), listed->size));
    }
    // The whole digest: files that differ in any one of its bytes are other files.
    const manifest::Digest32 digest = manifest::Sha256().digest(bytes);
    if (digest != listed->sha256) {
        return not_the_file(fmt::format("content hashes to {}, release.json says {}", manifest::to_hex(digest),
                                        manifest::to_hex(listed->sha256)));
    }
    return std::nullopt;
}

std::string describe_release(const CheckedRelease& release) {
    switch (release.trust) {
        case ReleaseTrust::Verified:
            return fmt::format("release {} signed by key {}, expires {}", release.release.sequence, release.key_id,
                               release.release.expires);
        case ReleaseTrust::NotChecked:
            return fmt::format("release {} not checked against a key", release.release.sequence);
        case ReleaseTrust::Unsigned:
            break;
    }
    return fmt::format("release {} unsigned", release.release.sequence);
}

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace pak::client

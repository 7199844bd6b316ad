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

// Where a store keeps its release file and the signature of it: at fixed
// names, or (the immutable layout) where manifest.json's release member
// points, the signature beside it.
struct ReleaseNames {
    std::string file;
    std::string signature;
    const manifest::ReleasePointer* pointer = nullptr;  // what the named file must be, when named by manifest.json
};

ReleaseNames fixed_names() { return {std::string(RELEASE_FILE), std::string(RELEASE_SIGNATURE_FILE), nullptr}; }

ReleaseNames pointed_names(const manifest::ReleasePointer& pointer) {
    return {pointer.url, manifest::signature_path(pointer.url), &pointer};
}

std::string comment_mismatch(const manifest::Release& release, std::string_view file) {
    return fmt::format("its trusted comment does not repeat the sequence {} and the expiry {} of {}",
                       release.sequence, release.expires, file);
}

FetchResult fetch_release_text(Source& source, const ReleaseNames& names) {
    return source.fetch(names.file, names.pointer == nullptr ? manifest::RELEASE_SIZE_LIMIT : names.pointer->size);
}

// A release file that manifest.json names must have the size and digest it
// gives (its name spells that digest too); nothing when it has.
std::optional<ClientError> pointer_problem(const ReleaseNames& names, std::span<const std::uint8_t> text) {
    if (names.pointer == nullptr) return std::nullopt;
    if (text.size() == names.pointer->size && manifest::Sha256().digest(text) == names.pointer->sha256) return std::nullopt;
    return ClientError::at(ClientError::Kind::Mismatch, names.file, "not the release file manifest.json names");
}

std::expected<std::optional<CheckedRelease>, ClientError> read_signed(Source& source, const TrustOptions& trust,
                                                                      std::int64_t now, const ReleaseNames& names) {
    const signing::PublicKey& key = *trust.trusted_key;
    auto signature_bytes = source.fetch(names.signature, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!signature_bytes) {
        if (signature_bytes.error().kind == FetchError::Kind::Missing) {
            return failure(names.signature,
                           fmt::format("{}: the store carries no release signed by the trusted key",
                                       signature_bytes.error().message));
        }
        return std::unexpected(error_at(names.signature, signature_bytes.error()));
    }
    auto signature = signing::parse_signature(*signature_bytes);
    if (!signature) return failure(names.signature, signature.error());
    auto text = fetch_release_text(source, names);
    if (!text) return std::unexpected(error_at(names.file, text.error()));
    if (auto problem = pointer_problem(names, *text)) return std::unexpected(std::move(*problem));
    if (auto verified = signing::verify_signature(key, *text, *signature); !verified) {
        return failure(names.signature, verified.error());
    }
    auto release = manifest::parse_release(*text);
    if (!release) return failure(names.file, release.error());
    if (!manifest::trusted_comment_matches(signature->trusted_comment, *release)) {
        return failure(names.signature, comment_mismatch(*release, names.file));
    }
    // parse_release checked the stamp's form.
    if (parse_utc_stamp(release->expires).value_or(0) <= now) {
        return failure(names.file, fmt::format("release {} expired at {}", release->sequence, release->expires));
    }
    if (release->sequence < trust.min_sequence) {
        return failure(names.file, fmt::format("release {} is older than the lowest sequence accepted, {}",
                                                 release->sequence, trust.min_sequence));
    }
    if (release->sequence < trust.seen_sequence) {
        return failure(names.file, fmt::format("release {} is older than release {}, which this client has "
                                               "already trusted (its trust state): a rollback",
                                               release->sequence, trust.seen_sequence));
    }
    return CheckedRelease{std::move(*release), ReleaseTrust::Verified, signing::key_id_text(key.key_id), ""};
}

std::expected<std::optional<CheckedRelease>, ClientError> read_unchecked(Source& source, const ReleaseNames& names) {
    auto text = fetch_release_text(source, names);
    if (!text) {
        // A release file manifest.json names must be there.
        if (text.error().kind == FetchError::Kind::Missing && names.pointer == nullptr) return std::nullopt;
        return std::unexpected(error_at(names.file, text.error()));
    }
    if (auto problem = pointer_problem(names, *text)) return std::unexpected(std::move(*problem));
    auto release = manifest::parse_release(*text);
    if (!release) return failure(names.file, release.error());
    auto signature = source.fetch(names.signature, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!signature && signature.error().kind != FetchError::Kind::Missing) {
        return std::unexpected(error_at(names.signature, signature.error()));
    }
    if (!signature) return CheckedRelease{std::move(*release), ReleaseTrust::Unsigned, "", ""};
    CheckedRelease checked{std::move(*release), ReleaseTrust::NotChecked, "", ""};
    auto parsed = signing::parse_signature(*signature);
    if (!parsed) {
        checked.signature_problem = parsed.error();
    } else if (!manifest::trusted_comment_matches(parsed->trusted_comment, checked.release)) {
        checked.signature_problem = comment_mismatch(checked.release, names.file);
    }
    return checked;
}

}  // namespace

std::expected<std::optional<CheckedRelease>, ClientError> read_release(Source& source, const TrustOptions& trust,
                                                                       std::int64_t now) {
    if (trust.trusted_key) return read_signed(source, trust, now, fixed_names());
    return read_unchecked(source, fixed_names());
}

std::expected<std::optional<CheckedRelease>, ClientError> read_release(Source& source, const TrustOptions& trust,
                                                                       std::int64_t now,
                                                                       const manifest::ReleasePointer& pointer) {
    const ReleaseNames names = pointed_names(pointer);
    auto release = trust.trusted_key ? read_signed(source, trust, now, names) : read_unchecked(source, names);
    if (!release || !*release) return release;
    // Only a release that carries the manifest's copy vouches for what the manifest says.
    if (!(*release)->release.manifest) {
        return failure(names.file, "carries no copy of manifest.json, which it must for the immutable layout");
    }
    return release;
}

std::string_view release_file_name(const manifest::Release& release) {
    return release.manifest ? "the release file" : RELEASE_FILE;
}

std::string not_the_listed_file(const manifest::Release& release, std::string_view figures) {
    // What a mismatch means comes first; the figures that show it follow.
    return fmt::format("not the file release {} vouches for, so the store is mid-publish or mixes two releases ({})",
                       release.sequence, figures);
}

std::optional<std::string> release_problem(const manifest::Release& release, std::string_view path,
                                           std::span<const std::uint8_t> bytes) {
    const std::string_view file = release_file_name(release);
    const manifest::ReleaseFile* listed = manifest::find_release_file(release, path);
    if (listed == nullptr) return fmt::format("not listed in {}", file);
    const auto not_the_file = [&](std::string_view figures) { return not_the_listed_file(release, figures); };
    if (bytes.size() != listed->size) {
        return not_the_file(fmt::format("{} bytes, {} says {}", bytes.size(), file, listed->size));
    }
    // The whole digest: files that differ in any one of its bytes are other files.
    const manifest::Digest32 digest = manifest::Sha256().digest(bytes);
    if (digest != listed->sha256) {
        return not_the_file(fmt::format("content hashes to {}, {} says {}", manifest::to_hex(digest), file,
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
            // Leaves the switch for the return below it, which also ends the function for a value
            // that no case covers.
            break;
    }
    return fmt::format("release {} unsigned", release.release.sequence);
}

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace pak::client

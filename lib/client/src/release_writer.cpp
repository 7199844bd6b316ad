#include "client/release_writer.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/layout.hpp"
#include "manifest/v2.hpp"
#include "signing/signature.hpp"

namespace pak::client {
namespace {

using manifest::RELEASE_FILE;
using manifest::RELEASE_SIGNATURE_FILE;

constexpr std::int64_t SECONDS_PER_DAY = 86400;

std::unexpected<ClientError> failure(ClientError::Kind kind, std::string_view path, std::string message) {
    return std::unexpected(ClientError::at(kind, std::string(path), std::move(message)));
}

manifest::ReleaseFile listing_of(std::string path, std::span<const std::uint8_t> bytes, manifest::Sha256& hasher) {
    return {std::move(path), bytes.size(), hasher.digest(bytes)};
}

// The sequence of the release already there, when its signature is the
// key's own: a release.json anyone could have edited names no sequence.
std::uint64_t verified_previous_sequence(Source& source, const signing::SecretKey& key) {
    auto text = source.fetch(RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    auto signature_bytes = source.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!text || !signature_bytes) return 0;
    auto signature = signing::parse_signature(*signature_bytes);
    if (!signature || !signing::verify_signature(key.public_key(), *text, *signature)) return 0;
    auto release = manifest::parse_release(*text);
    if (!release || !manifest::trusted_comment_matches(signature->trusted_comment, *release)) return 0;
    return release->sequence;
}

// The highest sequence the directory's record names; 0 without a record.
std::expected<std::uint64_t, ClientError> recorded_sequence(Source& source) {
    const std::string path(manifest::SIGNED_SEQUENCE_FILE);
    // Twenty digits and a line break hold any 64-bit number; more is damage.
    auto bytes = source.fetch(path, 21);
    if (!bytes && bytes.error().kind == FetchError::Kind::Missing) return 0;
    if (!bytes) return std::unexpected(ClientError::fetch(path, bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::uint64_t sequence = 0;
    const bool valid = text.size() >= 2 && text.back() == '\n' && text.front() != '0' &&
                       std::from_chars(text.data(), text.data() + text.size() - 1, sequence).ptr ==
                           text.data() + text.size() - 1 &&
                       sequence <= manifest::MAX_RELEASE_SEQUENCE;
    if (!valid) {
        return failure(ClientError::Kind::Format, path,
                       "not the highest sequence signed here, in decimal and a line break; as the directory's "
                       "sequence is unknown, give the next one yourself (pak-cdn sign --sequence N)");
    }
    return sequence;
}

// The next release's sequence: above every one the directory has signed,
// and no higher than a client accepts.
std::expected<std::uint64_t, ClientError> next_sequence(DirectorySource& directory, const signing::SecretKey& key,
                                                        std::optional<std::uint64_t> requested) {
    auto recorded = recorded_sequence(directory);
    // A damaged record leaves the choice to whoever gives the sequence.
    if (!recorded && !requested) return std::unexpected(std::move(recorded.error()));
    const std::uint64_t highest = std::max(recorded.value_or(0), verified_previous_sequence(directory, key));
    if (requested) {
        if (*requested <= highest) {
            return failure(ClientError::Kind::Refused, RELEASE_FILE,
                           fmt::format("sequence {} is not above {}, the highest this directory has signed",
                                       *requested, highest));
        }
        return *requested;
    }
    if (highest >= manifest::MAX_RELEASE_SEQUENCE) {
        return failure(ClientError::Kind::Refused, RELEASE_FILE,
                       fmt::format("the directory has signed release {}, the highest sequence a client accepts",
                                   highest));
    }
    return highest + 1;
}

std::expected<void, ClientError> write_file(DirectorySource& directory, std::string_view path, std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = directory.replace_file(path, bytes); !written) return std::unexpected(std::move(written.error()));
    return {};
}

// Whether the release files in place still vouch for exactly what the store holds.
std::expected<bool, ClientError> release_still_matches(DirectorySource& directory, std::span<const std::uint8_t> text) {
    auto release = manifest::parse_release(text);
    if (!release) return false;
    PAK_TRY_ASSIGN(const std::vector<manifest::ReleaseFile> current, current_release_files(directory));
    if (release->files != current) return false;
    auto signature = directory.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!signature) return false;
    // Without the public key the signature cannot be checked, but one left
    // from an earlier release names another sequence or expiry.
    auto parsed = signing::parse_signature(*signature);
    return parsed && manifest::trusted_comment_matches(parsed->trusted_comment, *release);
}

}  // namespace

std::expected<std::vector<manifest::ReleaseFile>, ClientError> current_release_files(Source& source) {
    manifest::Sha256 hasher;
    std::vector<manifest::ReleaseFile> files;
    const std::string manifest_path(manifest::MANIFEST_FILE);
    auto text = source.fetch(manifest_path, MANIFEST_SIZE_LIMIT);
    if (!text) return std::unexpected(ClientError::fetch(manifest_path, text.error()));
    PAK_TRY_ASSIGN(const ManifestDocument document, parse_manifest(*text));
    files.push_back(listing_of(manifest_path, *text, hasher));

    const BootPackRecord& boot = document.boot_pack;
    auto boot_bytes = source.fetch(boot.url, boot.size);
    if (!boot_bytes) return std::unexpected(ClientError::fetch(boot.url, boot_bytes.error()));
    files.push_back(listing_of(boot.url, *boot_bytes, hasher));
    if (files.back().size != boot.size || files.back().sha256 != boot.sha256) {
        return failure(ClientError::Kind::Mismatch, boot.url, "not the boot pack manifest.json describes");
    }

    for (const std::string& label : document.namespaces) {
        PAK_TRY_ASSIGN(const std::string path, fill_catalog_template(document.catalog_url_template,
                                                                     manifest::namespace_slug(label)));
        auto bytes = source.fetch(path, CATALOG_SIZE_LIMIT);
        if (!bytes) return std::unexpected(ClientError::fetch(path, bytes.error()));
        if (auto entries = manifest::read_catalog(*bytes); !entries) {
            return failure(ClientError::Kind::Format, path, entries.error());
        }
        // Two namespaces never share a catalog in a bake; listing one twice would make the release unreadable.
        if (std::any_of(files.begin(), files.end(), [&](const auto& file) { return file.path == path; })) {
            return failure(ClientError::Kind::Format, path, "the catalog of more than one namespace");
        }
        files.push_back(listing_of(path, *bytes, hasher));
    }
    return files;
}

std::expected<manifest::Release, ClientError> sign_release(DirectorySource& directory, const signing::SecretKey& key,
                                                           const ReleaseTiming& timing,
                                                           std::optional<std::uint64_t> sequence) {
    manifest::Release release;
    PAK_TRY_ASSIGN(release.files, current_release_files(directory));
    PAK_TRY_ASSIGN(release.sequence, next_sequence(directory, key, sequence));
    release.generated_at = utc_stamp(timing.signed_at);
    // No later than the last stamp a reader takes, however far off the expiry is asked to be.
    release.expires = utc_stamp(std::min(timing.signed_at + SECONDS_PER_DAY * timing.expires_in_days, LATEST_STAMP_SECONDS));

    const std::string text = manifest::release_to_json(release);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto signature = signing::sign(key, bytes, manifest::release_trusted_comment(release));
    if (!signature) return failure(ClientError::Kind::Refused, RELEASE_SIGNATURE_FILE, signature.error());
    // The record first: a run stopped after it only skips a sequence. Then
    // the release: until its signature follows, a client refuses the pair.
    PAK_TRY(write_file(directory, manifest::SIGNED_SEQUENCE_FILE, fmt::format("{}\n", release.sequence)));
    PAK_TRY(write_file(directory, RELEASE_FILE, text));
    PAK_TRY(write_file(directory, RELEASE_SIGNATURE_FILE, signing::format_signature(*signature)));
    return release;
}

std::expected<StaleRelease, ClientError> remove_stale_release(DirectorySource& directory) {
    auto text = directory.fetch(RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    auto signature = directory.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    const bool release_missing = !text && text.error().kind == FetchError::Kind::Missing;
    const bool signature_missing = !signature && signature.error().kind == FetchError::Kind::Missing;
    if (release_missing && signature_missing) return StaleRelease::None;
    if (text) {
        PAK_TRY_ASSIGN(const bool matches, release_still_matches(directory, *text));
        if (matches) return StaleRelease::Kept;
    }
    for (const std::string_view path : {RELEASE_SIGNATURE_FILE, RELEASE_FILE}) {
        auto removed = directory.remove_file(path);
        if (removed) continue;
        const auto left = directory.fetch(path, 0);
        if (left || left.error().kind != FetchError::Kind::Missing) {
            return failure(ClientError::Kind::Io, path, "cannot remove: " + removed.error().message);
        }
    }
    return StaleRelease::Removed;
}

}  // namespace pak::client

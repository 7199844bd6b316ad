#include "client/release_writer.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/layout.hpp"
#include "manifest/release_directory.hpp"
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

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The sequence of the release at `path`, when its signature beside it at
// `signature_path` is the key's own: a release anyone could have edited
// names no sequence.
std::uint64_t verified_sequence_at(Source& source, const signing::SecretKey& key, std::string_view path,
                                   std::uint64_t size_limit, std::string_view signature_path) {
    auto text = source.fetch(path, size_limit);
    auto signature_bytes = source.fetch(signature_path, signing::SIGNATURE_FILE_SIZE_LIMIT);
    if (!text || !signature_bytes) return 0;
    auto signature = signing::parse_signature(*signature_bytes);
    if (!signature || !signing::verify_signature(key.public_key(), *text, *signature)) return 0;
    auto release = manifest::parse_release(*text);
    if (!release || !manifest::trusted_comment_matches(signature->trusted_comment, *release)) return 0;
    return release->sequence;
}

// The highest sequence of the releases already there, in either layout:
// release.json, and the release file the served manifest.json names.
std::uint64_t verified_previous_sequence(Source& source, const signing::SecretKey& key) {
    const std::uint64_t fixed =
        verified_sequence_at(source, key, RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT, RELEASE_SIGNATURE_FILE);
    auto text = source.fetch(manifest::MANIFEST_FILE, MANIFEST_SIZE_LIMIT);
    if (!text) return fixed;
    auto document = parse_manifest(*text);
    if (!document || !document->release) return fixed;
    const manifest::ReleasePointer& pointer = *document->release;
    return std::max(fixed, verified_sequence_at(source, key, pointer.url, pointer.size,
                                                manifest::signature_path(pointer.url)));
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

// Appends the boot pack and the catalogs `document` names to `files`, as
// read: the boot pack must be the one the manifest describes and every
// catalog must decode.
std::expected<void, ClientError> list_named_files(Source& source, const ManifestDocument& document,
                                                  std::vector<manifest::ReleaseFile>& files) {
    manifest::Sha256 hasher;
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
    return {};
}

std::expected<ManifestDocument, ClientError> fetch_manifest(Source& source, Bytes& text) {
    const std::string manifest_path(manifest::MANIFEST_FILE);
    auto fetched = source.fetch(manifest_path, MANIFEST_SIZE_LIMIT);
    if (!fetched) return std::unexpected(ClientError::fetch(manifest_path, fetched.error()));
    text = std::move(*fetched);
    return parse_manifest(text);
}

// The next release of `files`, not yet signed, and the text of its signature.
struct SignedText {
    manifest::Release release;
    std::string text;
    std::string signature;
};

std::expected<SignedText, ClientError> sign_next(DirectorySource& directory, const signing::SecretKey& key,
                                                 const ReleaseTiming& timing, std::optional<std::uint64_t> sequence,
                                                 manifest::Release release, std::string_view signature_path) {
    PAK_TRY_ASSIGN(release.sequence, next_sequence(directory, key, sequence));
    release.generated_at = utc_stamp(timing.signed_at);
    // No later than the last stamp a reader takes, however far off the expiry is asked to be.
    release.expires = utc_stamp(std::min(timing.signed_at + SECONDS_PER_DAY * timing.expires_in_days, LATEST_STAMP_SECONDS));
    std::string text = manifest::release_to_json(release);
    auto signature = signing::sign(key, bytes_of(text), manifest::release_trusted_comment(release));
    if (!signature) return failure(ClientError::Kind::Refused, signature_path, signature.error());
    return SignedText{std::move(release), std::move(text), signing::format_signature(*signature)};
}

// The record first: a run stopped after it only skips a sequence. Then the
// release: until its signature follows, a client refuses the pair.
std::expected<void, ClientError> write_signed(DirectorySource& directory, const SignedText& signed_text,
                                              std::string_view path, std::string_view signature_path) {
    PAK_TRY(write_file(directory, manifest::SIGNED_SEQUENCE_FILE, fmt::format("{}\n", signed_text.release.sequence)));
    PAK_TRY(write_file(directory, path, signed_text.text));
    return write_file(directory, signature_path, signed_text.signature);
}

// Whether the release files in place still vouch for exactly what the store holds.
std::expected<bool, ClientError> release_still_matches(DirectorySource& directory, std::span<const std::uint8_t> text) {
    auto release = manifest::parse_release(text);
    if (!release) return false;
    PAK_TRY_ASSIGN(const std::vector<manifest::ReleaseFile> current, current_release_files(directory));
    // The vectors are compared element by element, so the order matters as well as the content.
    // Both sides rely on current_release_files listing the manifest first, then the boot pack,
    // then the catalogs in namespace order.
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
    Bytes text;
    PAK_TRY_ASSIGN(const ManifestDocument document, fetch_manifest(source, text));
    manifest::Sha256 hasher;
    std::vector<manifest::ReleaseFile> files;
    files.push_back(listing_of(std::string(manifest::MANIFEST_FILE), text, hasher));
    PAK_TRY(list_named_files(source, document, files));
    return files;
}

std::expected<ImmutableRelease, ClientError> write_immutable_release(DirectorySource& directory,
                                                                     std::span<const std::uint8_t> manifest_text,
                                                                     const signing::SecretKey& key,
                                                                     const ReleaseTiming& timing,
                                                                     std::optional<std::uint64_t> sequence) {
    PAK_TRY_ASSIGN(const ManifestDocument document, parse_manifest(manifest_text));
    const auto id = manifest::release_id_of_path(document.boot_pack.url);
    if (layout_of(document) != manifest::StoreLayout::Immutable || !id) {
        return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE,
                       "names no release directory: not a manifest of the immutable layout");
    }
    manifest::Release release;
    release.version = manifest::IMMUTABLE_RELEASE_VERSION;
    PAK_TRY(list_named_files(directory, document, release.files));
    auto copy = manifest::manifest_copy(manifest_text);
    if (!copy) return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE, copy.error());
    release.manifest = std::move(*copy);

    // The file's name is its digest, which the signature does not change:
    // the signature's path is known before it is made.
    const std::string directory_path = manifest::release_directory_path(*id);
    PAK_TRY_ASSIGN(SignedText signed_text,
                   sign_next(directory, key, timing, sequence, std::move(release), directory_path));
    const manifest::Digest32 digest = manifest::Sha256().digest(bytes_of(signed_text.text));
    manifest::ReleasePointer pointer{manifest::signed_release_path(*id, digest), signed_text.text.size(), digest};
    PAK_TRY(write_signed(directory, signed_text, pointer.url, manifest::signature_path(pointer.url)));
    return ImmutableRelease{std::move(signed_text.release), std::move(pointer)};
}

std::expected<manifest::Release, ClientError> sign_release(DirectorySource& directory, const signing::SecretKey& key,
                                                           const ReleaseTiming& timing,
                                                           std::optional<std::uint64_t> sequence) {
    Bytes text;
    PAK_TRY_ASSIGN(const ManifestDocument document, fetch_manifest(directory, text));
    if (layout_of(document) == manifest::StoreLayout::Immutable) {
        PAK_TRY_ASSIGN(ImmutableRelease written, write_immutable_release(directory, text, key, timing, sequence));
        auto named = manifest::with_release_pointer(text, written.pointer);
        if (!named) return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE, named.error());
        // The switch: the one mutable name of the layout, replaced whole.
        PAK_TRY(write_file(directory, manifest::MANIFEST_FILE, *named));
        return std::move(written.release);
    }
    manifest::Release release;
    manifest::Sha256 hasher;
    release.files.push_back(listing_of(std::string(manifest::MANIFEST_FILE), text, hasher));
    PAK_TRY(list_named_files(directory, document, release.files));
    PAK_TRY_ASSIGN(const SignedText signed_text,
                   sign_next(directory, key, timing, sequence, std::move(release), RELEASE_SIGNATURE_FILE));
    PAK_TRY(write_signed(directory, signed_text, RELEASE_FILE, RELEASE_SIGNATURE_FILE));
    return signed_text.release;
}

// Tells three outcomes apart: None when neither file exists, Kept when the pair still matches the
// store, Removed otherwise. A release.json without a signature, or a signature without a
// release.json, counts as stale.
std::expected<StaleRelease, ClientError> remove_stale_release(DirectorySource& directory) {
    auto text = directory.fetch(RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    auto signature = directory.fetch(RELEASE_SIGNATURE_FILE, signing::SIGNATURE_FILE_SIZE_LIMIT);
    const bool release_missing = !text && text.error().kind == FetchError::Kind::Missing;
    const bool signature_missing = !signature && signature.error().kind == FetchError::Kind::Missing;
    if (release_missing && signature_missing) return StaleRelease::None;
    if (text) {
        // An error while listing the store is passed on before anything is deleted, so a pair that
        // could not be compared stays in place.
        PAK_TRY_ASSIGN(const bool matches, release_still_matches(directory, *text));
        if (matches) return StaleRelease::Kept;
    }
    // The signature goes first. If removing release.json then fails, what remains is a release
    // without a signature, which read_signed refuses.
    for (const std::string_view path : {RELEASE_SIGNATURE_FILE, RELEASE_FILE}) {
        auto removed = directory.remove_file(path);
        if (removed) continue;
        // A failed removal does no harm if the file is gone anyway. The fetch with limit 0 asks
        // only about that: success or any error other than Missing means that something may still
        // be there.
        const auto left = directory.fetch(path, 0);
        if (left || left.error().kind != FetchError::Kind::Missing) {
            return failure(ClientError::Kind::Io, path, "cannot remove: " + removed.error().message);
        }
    }
    return StaleRelease::Removed;
}

}  // namespace pak::client

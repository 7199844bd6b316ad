#include "client/release_writer.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/try.hpp"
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

std::uint64_t sequence_of(Source& source, std::string_view path, std::uint64_t size_limit) {
    auto text = source.fetch(path, size_limit);
    if (!text) return 0;
    auto release = manifest::parse_release(*text);
    return release ? release->sequence : 0;
}

}  // namespace

// A store switched from one layout to the other keeps counting.
std::uint64_t served_release_sequence(Source& source) {
    std::uint64_t sequence = sequence_of(source, RELEASE_FILE, manifest::RELEASE_SIZE_LIMIT);
    auto text = source.fetch(manifest::MANIFEST_FILE, MANIFEST_SIZE_LIMIT);
    if (!text) return sequence;
    auto document = parse_manifest(*text);
    if (!document || !document->release) return sequence;
    return std::max(sequence, sequence_of(source, document->release->url, document->release->size));
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

manifest::Release release_of(std::vector<manifest::ReleaseFile> files, Source& source, const ReleaseTiming& timing) {
    manifest::Release release;
    release.files = std::move(files);
    release.sequence = std::max(served_release_sequence(source), timing.follows_sequence) + 1;
    release.generated_at = manifest::utc_stamp(timing.signed_at);
    release.expires = manifest::utc_stamp(timing.signed_at + SECONDS_PER_DAY * timing.expires_in_days);
    return release;
}

std::expected<std::string, ClientError> signature_of(const manifest::Release& release, std::string_view text,
                                                     const signing::SecretKey& key, std::string_view path) {
    auto signature = signing::sign(key, bytes_of(text), manifest::release_trusted_comment(release));
    if (!signature) return failure(ClientError::Kind::Refused, path, signature.error());
    return signing::format_signature(*signature);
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


// Appends the boot pack and the catalogs `document` names to `files`, as read.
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

std::expected<manifest::Release, ClientError> sign_fixed_release(DirectorySource& directory,
                                                                 std::vector<manifest::ReleaseFile> files,
                                                                 const signing::SecretKey& key,
                                                                 const ReleaseTiming& timing) {
    manifest::Release release = release_of(std::move(files), directory, timing);
    const std::string text = manifest::release_to_json(release);
    PAK_TRY_ASSIGN(const std::string signature, signature_of(release, text, key, RELEASE_SIGNATURE_FILE));
    // The release first: until its signature follows, a client refuses the pair.
    PAK_TRY(write_file(directory, RELEASE_FILE, text));
    PAK_TRY(write_file(directory, RELEASE_SIGNATURE_FILE, signature));
    return release;
}

}  // namespace

std::expected<std::vector<manifest::ReleaseFile>, ClientError> current_release_files(Source& source) {
    std::vector<manifest::ReleaseFile> files;
    Bytes text;
    PAK_TRY_ASSIGN(const ManifestDocument document, fetch_manifest(source, text));
    manifest::Sha256 hasher;
    files.push_back(listing_of(std::string(manifest::MANIFEST_FILE), text, hasher));
    PAK_TRY(list_named_files(source, document, files));
    return files;
}

std::expected<ImmutableRelease, ClientError> write_immutable_release(DirectorySource& directory,
                                                                     std::span<const std::uint8_t> manifest_text,
                                                                     const signing::SecretKey& key,
                                                                     const ReleaseTiming& timing) {
    PAK_TRY_ASSIGN(const ManifestDocument document, parse_manifest(manifest_text));
    const auto id = manifest::release_id_of_path(document.boot_pack.url);
    if (layout_of(document) != manifest::StoreLayout::Immutable || !id) {
        return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE,
                       "names no release directory: not a manifest of the immutable layout");
    }
    std::vector<manifest::ReleaseFile> files;
    PAK_TRY(list_named_files(directory, document, files));
    manifest::Release release = release_of(std::move(files), directory, timing);
    release.version = manifest::IMMUTABLE_RELEASE_VERSION;
    auto copy = manifest::manifest_copy(manifest_text);
    if (!copy) return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE, copy.error());
    release.manifest = std::move(*copy);

    const std::string text = manifest::release_to_json(release);
    const manifest::Digest32 digest = manifest::Sha256().digest(bytes_of(text));
    manifest::ReleasePointer pointer{manifest::signed_release_path(*id, digest), text.size(), digest};
    const std::string signature_path = manifest::signature_path(pointer.url);
    PAK_TRY_ASSIGN(const std::string signature, signature_of(release, text, key, signature_path));
    PAK_TRY(write_file(directory, pointer.url, text));
    PAK_TRY(write_file(directory, signature_path, signature));
    return ImmutableRelease{std::move(release), std::move(pointer)};
}

namespace {

std::expected<manifest::Release, ClientError> sign_immutable_release(DirectorySource& directory,
                                                                     std::span<const std::uint8_t> manifest_text,
                                                                     const signing::SecretKey& key,
                                                                     const ReleaseTiming& timing) {
    PAK_TRY_ASSIGN(ImmutableRelease written, write_immutable_release(directory, manifest_text, key, timing));
    auto named = manifest::with_release_pointer(manifest_text, written.pointer);
    if (!named) return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE, named.error());
    // The switch: the one mutable name of the layout, replaced whole.
    PAK_TRY(write_file(directory, manifest::MANIFEST_FILE, *named));
    return std::move(written.release);
}

}  // namespace

std::expected<manifest::Release, ClientError> sign_release(DirectorySource& directory, const signing::SecretKey& key,
                                                           const ReleaseTiming& timing) {
    Bytes text;
    PAK_TRY_ASSIGN(const ManifestDocument document, fetch_manifest(directory, text));
    if (layout_of(document) == manifest::StoreLayout::Immutable) {
        return sign_immutable_release(directory, text, key, timing);
    }
    std::vector<manifest::ReleaseFile> files;
    manifest::Sha256 hasher;
    files.push_back(listing_of(std::string(manifest::MANIFEST_FILE), text, hasher));
    PAK_TRY(list_named_files(directory, document, files));
    return sign_fixed_release(directory, std::move(files), key, timing);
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

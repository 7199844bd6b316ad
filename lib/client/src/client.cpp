#include "client/client.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

#include "common/hex.hpp"
#include "common/try.hpp"
#include "common/quoted.hpp"
#include "manifest/layout.hpp"
#include "manifest/v2.hpp"

namespace pak::client {
namespace {

constexpr std::string_view MANIFEST_PATH = manifest::MANIFEST_FILE;

std::unexpected<ClientError> failure(ClientError::Kind kind, std::string path, std::string message) {
    return std::unexpected(ClientError::at(kind, std::move(path), std::move(message)));
}

std::string unknown_namespace(std::string_view label) {
    return fmt::format("unknown namespace {}", quote_text(label));
}

}  // namespace

// Catalog entries carry 16-byte digests, so schema 1 digests are cut to their first 16 bytes to
// give both schemas the same entry form.
manifest::Digest16 first_16(const manifest::Digest32& digest) {
    manifest::Digest16 prefix{};
    std::copy_n(digest.begin(), prefix.size(), prefix.begin());
    return prefix;
}

bool has_schema1_url(const ShardMember& member) { return member.url == schema1_shard_url(member.sha256); }

EntryLocation schema1_location(const ShardMember& member) {
    return EntryLocation{member.key, member.size, first_16(member.sha256), member.sha256};
}

std::optional<std::string> content_problem(std::span<const std::uint8_t> bytes, const EntryLocation& location,
                                           manifest::Sha256& hasher) {
    // Size comes first, so a file of the wrong length is reported by its length and is not hashed.
    if (bytes.size() != location.size) {
        return fmt::format("{} bytes, expected {}", bytes.size(), location.size);
    }
    const manifest::Digest32 digest = hasher.digest(bytes);
    // The full digest decides when the location has one, which is the case for schema 1; otherwise
    // the first 16 of the 32 computed bytes are compared. The message prints the whole computed
    // digest either way, so in the second case 64 hex digits stand against 32.
    if (location.sha256 ? digest != *location.sha256 : first_16(digest) != location.digest16) {
        return fmt::format("content hashes to {}, not {}", manifest::to_hex(digest),
                           location.sha256 ? manifest::to_hex(*location.sha256) : hex_encode(location.digest16));
    }
    return std::nullopt;
}

// Fetches `path`, at most `limit` bytes and, when the release lists it, at
// most its listed size, so that a file streamed without end is cut there.
static std::expected<Bytes, ClientError> fetch_bounded(Source& source, const std::optional<CheckedRelease>& release,
                                                       std::string_view path, std::uint64_t limit) {
    const manifest::ReleaseFile* listed = release ? manifest::find_release_file(release->release, path) : nullptr;
    const bool listed_bounds = listed != nullptr && listed->size <= limit;
    auto bytes = source.fetch(path, listed_bounds ? listed->size : limit);
    if (bytes) return std::move(*bytes);
    if (listed_bounds && bytes.error().kind == FetchError::Kind::TooLarge) {
        return failure(ClientError::Kind::Mismatch, std::string(path),
                       not_the_listed_file(release->release,
                                           fmt::format("more than the {} bytes {} says", listed->size,
                                                       release_file_name(release->release))));
    }
    return std::unexpected(ClientError::fetch(std::string(path), bytes.error()));
}

static std::expected<Bytes, ClientError> fetch_manifest(Source& source) {
    return fetch_bounded(source, std::nullopt, MANIFEST_PATH, MANIFEST_SIZE_LIMIT);
}

std::expected<Client, ClientError> Client::open(std::unique_ptr<Source> source) {
    PAK_TRY_ASSIGN(const Bytes text, fetch_manifest(*source));
    return from_manifest_text(std::move(source), text);
}

// The client made here has no release, so catalogs it reads later are not compared with one.
std::expected<Client, ClientError> Client::from_manifest_text(std::unique_ptr<Source> source,
                                                              std::span<const std::uint8_t> text) {
    PAK_TRY_ASSIGN(ManifestDocument manifest, parse_manifest(text));
    return Client(std::move(source), std::move(manifest), std::nullopt);
}

std::expected<Client, ClientError> Client::open(std::unique_ptr<Source> source, const TrustOptions& trust) {
    // The release comes first, so that its signed size bounds the manifest.
    // A store without release.json may be of the immutable layout, whose
    // root names its release file and so comes first itself. A store that
    // refuses or lacks manifest.json is still reported as such, whatever it
    // says about the optional release files.
    auto checked = read_release(*source, trust, seconds_now());
    std::optional<Bytes> root;
    if (!checked || !*checked) {
        PAK_TRY_ASSIGN(root, fetch_manifest(*source));
        if (auto immutable = parse_manifest(*root); immutable && layout_of(*immutable) == manifest::StoreLayout::Immutable) {
            return open_immutable(std::move(source), trust, *root, std::move(*immutable));
        }
        if (!checked) return std::unexpected(std::move(checked.error()));
    }
    std::optional<CheckedRelease> release = std::move(*checked);
    Bytes text;
    if (root) {
        text = std::move(*root);
    } else {
        PAK_TRY_ASSIGN(text, fetch_bounded(*source, release, MANIFEST_PATH, MANIFEST_SIZE_LIMIT));
    }
    // Nothing of the manifest is believed before it matches the release.
    if (release) {
        if (auto problem = release_problem(release->release, MANIFEST_PATH, text)) {
            return failure(ClientError::Kind::Mismatch, std::string(MANIFEST_PATH), *problem);
        }
    }
    PAK_TRY_ASSIGN(ManifestDocument manifest, parse_manifest(text));
    return Client(std::move(source), std::move(manifest), std::move(release));
}

// The immutable layout: manifest.json names its release file, which carries
// a copy of every other member of the manifest; nothing the manifest says is
// believed before it matches that copy. A manifest that names no release
// file has no release, and a client with a key refuses it.
std::expected<Client, ClientError> Client::open_immutable(std::unique_ptr<Source> source, const TrustOptions& trust,
                                                          std::span<const std::uint8_t> text,
                                                          ManifestDocument manifest) {
    if (!manifest.release) {
        if (!trust.trusted_key) return Client(std::move(source), std::move(manifest), std::nullopt);
        return failure(ClientError::Kind::Mismatch, std::string(MANIFEST_PATH),
                       "names no release file: the store carries no release signed by the trusted key");
    }
    PAK_TRY_ASSIGN(std::optional<CheckedRelease> release,
                   read_release(*source, trust, seconds_now(), *manifest.release));
    if (auto problem = release ? manifest::manifest_copy_problem(release->release, text) : std::nullopt) {
        return failure(ClientError::Kind::Mismatch, std::string(MANIFEST_PATH), *problem);
    }
    return Client(std::move(source), std::move(manifest), std::move(release));
}

// An empty result means no objection: either the client holds no release, or the bytes agree with
// it.
std::optional<ClientError> Client::check_listed(std::string_view path, std::span<const std::uint8_t> bytes) const {
    if (!release_) return std::nullopt;
    auto problem = release_problem(release_->release, path, bytes);
    if (!problem) return std::nullopt;
    return ClientError::at(ClientError::Kind::Mismatch, std::string(path), std::move(*problem));
}

std::expected<Bytes, ClientError> Client::fetch_listed(std::string_view path, std::uint64_t limit) {
    return fetch_bounded(*source_, release_, path, limit);
}

std::expected<std::string, ClientError> Client::catalog_path(std::string_view label) const {
    return fill_catalog_template(manifest_.catalog_url_template, manifest::namespace_slug(label));
}

std::expected<Bytes, ClientError> Client::catalog_bytes(const std::string& path) {
    PAK_TRY_ASSIGN(Bytes bytes, fetch_listed(path, CATALOG_SIZE_LIMIT));
    if (auto problem = check_listed(path, bytes)) return std::unexpected(std::move(*problem));
    return bytes;
}

std::expected<std::vector<manifest::CatalogEntry>, ClientError> Client::read_catalog(std::string_view label) {
    PAK_TRY_ASSIGN(const std::string path, catalog_path(label));
    PAK_TRY_ASSIGN(const Bytes bytes, catalog_bytes(path));
    auto entries = manifest::read_catalog(bytes);
    if (!entries) return failure(ClientError::Kind::Format, path, entries.error());
    return std::move(*entries);
}

std::expected<std::string, ClientError> Client::shard_path(const manifest::Digest16& digest16) const {
    return fill_shard_template(manifest_.shard_url_template, hex_encode(digest16));
}

// A full digest marks a schema 1 location, whose url follows from that digest alone. Without one,
// the manifest's template is filled with the 16-byte digest in hex.
std::expected<std::string, ClientError> Client::shard_path(const EntryLocation& location) const {
    if (location.sha256) return schema1_shard_url(*location.sha256);
    return shard_path(location.digest16);
}

std::expected<EntryLocation, ClientError> Client::locate_schema1(const EntryKey& key) const {
    const auto& shards = manifest_.shards;
    const auto found = std::lower_bound(shards.begin(), shards.end(), key,
                                        [](const ShardMember& member, const EntryKey& wanted) { return member.key < wanted; });
    if (found == shards.end() || found->key != key) {
        const bool label_known = found != shards.end() && found->key.label == key.label;
        const bool label_before = found != shards.begin() && std::prev(found)->key.label == key.label;
        if (!label_known && !label_before) return failure(ClientError::Kind::Refused, "", unknown_namespace(key.label));
        return failure(ClientError::Kind::Refused, std::string(MANIFEST_PATH), fmt::format("no entry {}", shard_key_of(key)));
    }
    if (!has_schema1_url(*found)) {
        return failure(ClientError::Kind::Format, std::string(MANIFEST_PATH),
                       fmt::format("entry {} has url {}, not shards/<sha256>.bin", shard_key_of(key), quote_text(found->url)));
    }
    return schema1_location(*found);
}

// No catalog is kept between calls: each lookup of a known namespace fetches it again. A caller
// with many keys does better with all_entries followed by find_entry.
std::expected<EntryLocation, ClientError> Client::locate_schema2(const EntryKey& key) {
    const auto& labels = manifest_.namespaces;
    if (!std::binary_search(labels.begin(), labels.end(), key.label)) {
        return failure(ClientError::Kind::Refused, "", unknown_namespace(key.label));
    }
    PAK_TRY_ASSIGN(const std::vector<manifest::CatalogEntry> entries, read_catalog(key.label));
    // Ids in a catalog never fall, so this finds the first entry with the wanted id, even where
    // the id is repeated.
    const auto found = std::lower_bound(entries.begin(), entries.end(), key.file_id,
                                        [](const manifest::CatalogEntry& entry, std::uint32_t id) { return entry.file_id < id; });
    if (found == entries.end() || found->file_id != key.file_id) {
        // The same path was already built inside read_catalog, so the empty fallback is not
        // expected to be used.
        auto path = catalog_path(key.label);
        return failure(ClientError::Kind::Refused, path.value_or(""), fmt::format("no entry {}", shard_key_of(key)));
    }
    return EntryLocation{key, found->size, found->digest, std::nullopt};
}

std::expected<EntryLocation, ClientError> Client::locate(const EntryKey& key) {
    return manifest_.version == 1 ? locate_schema1(key) : locate_schema2(key);
}

std::expected<Bytes, ClientError> Client::get(const EntryKey& key) {
    PAK_TRY_ASSIGN(const EntryLocation location, locate(key));
    PAK_TRY_ASSIGN(const std::string path, shard_path(location));
    // The expected size doubles as the fetch limit: a larger file fails in the source with
    // TooLarge, and a smaller one is caught by content_problem.
    auto bytes = source_->fetch(path, location.size);
    if (!bytes) return std::unexpected(ClientError::fetch(path, bytes.error()));
    manifest::Sha256 hasher;
    if (auto problem = content_problem(*bytes, location, hasher)) return failure(ClientError::Kind::Mismatch, path, *problem);
    return std::move(*bytes);
}

std::expected<void, ClientError> Client::walk_entries(const EntryWalk& walk) {
    if (manifest_.version == 1) {
        for (const ShardMember& member : manifest_.shards) {
            if (!has_schema1_url(member)) {
                return failure(ClientError::Kind::Format, std::string(MANIFEST_PATH),
                               fmt::format("entry {} has url {}, not shards/<sha256>.bin", shard_key_of(member.key), member.url));
            }
            PAK_TRY(walk.entry(member.url, schema1_location(member)));
        }
        return {};
    }
    for (const std::string& label : manifest_.namespaces) {
        PAK_TRY_ASSIGN(std::string path, catalog_path(label));
        if (!is_safe_relative_path(path)) return failure(ClientError::Kind::Refused, path, "not a plain relative path");
        PAK_TRY_ASSIGN(Bytes bytes, catalog_bytes(path));
        auto entries = manifest::read_catalog(bytes);
        if (!entries) return failure(ClientError::Kind::Format, path, std::move(entries.error()));
        for (const manifest::CatalogEntry& entry : *entries) {
            PAK_TRY_ASSIGN(std::string shard, shard_path(entry.digest));
            PAK_TRY(walk.entry(std::move(shard), EntryLocation{{label, entry.file_id}, entry.size, entry.digest, std::nullopt}));
        }
        PAK_TRY(walk.catalog(std::move(path), std::move(bytes)));
    }
    return {};
}

// The first catalog that cannot be read fails the whole call; check_entries is the variant that
// reports a problem and goes on. Schema 1 needs no fetch, as its entries are regrouped by label
// from the manifest.
std::expected<EntriesByNamespace, ClientError> Client::all_entries() {
    EntriesByNamespace entries;
    if (manifest_.version == 1) {
        for (const ShardMember& member : manifest_.shards) {
            entries[member.key.label].push_back({first_16(member.sha256), member.size, member.key.file_id});
        }
        return entries;
    }
    for (const std::string& label : manifest_.namespaces) {
        PAK_TRY_ASSIGN(auto catalog, read_catalog(label));
        entries.emplace(label, std::move(catalog));
    }
    return entries;
}

}  // namespace pak::client

namespace pak::client {

CheckedEntries Client::check_entries(const EntryChecks& checks) {
    CheckedEntries checked;
    if (manifest_.version == 1) {
        for (const ShardMember& member : manifest_.shards) {
            checked.entries[member.key.label].push_back({first_16(member.sha256), member.size, member.key.file_id});
            if (!has_schema1_url(member)) {
                checks.problem(std::string(MANIFEST_PATH), fmt::format("entry {} has url {}, not {}", shard_key_of(member.key),
                                                                       quote_text(member.url), schema1_shard_url(member.sha256)));
                continue;
            }
            checks.shard(member.url, schema1_location(member));
        }
        return checked;
    }
    std::unordered_map<std::string, std::string> label_of_catalog;
    for (const std::string& label : manifest_.namespaces) {
        auto path = catalog_path(label);
        if (!path) {
            checks.problem(path.error().path, path.error().message);
            checked.complete = false;
            continue;
        }
        if (auto [other, fresh] = label_of_catalog.emplace(*path, label); !fresh) {
            checks.problem(*path, fmt::format("catalog of both namespaces {} and {}", quote_text(other->second),
                                              quote_text(label)));
            continue;
        }
        auto catalog = read_catalog(label);
        if (!catalog) {
            checks.problem(catalog.error().path, catalog.error().message);
            checked.complete = false;
            continue;
        }
        // Deltas are unsigned, so ids never fall; a zero delta repeats an id.
        for (std::size_t index = 1; index < catalog->size(); ++index) {
            if ((*catalog)[index].file_id == (*catalog)[index - 1].file_id) {
                checks.problem(*path, fmt::format("file id 0x{:08X} is listed more than once", (*catalog)[index].file_id));
            }
        }
        for (const manifest::CatalogEntry& entry : *catalog) {
            auto shard = shard_path(entry.digest);
            if (!shard) {
                checks.problem(shard.error().path, shard.error().message);
                continue;
            }
            checks.shard(std::move(*shard), EntryLocation{EntryKey{label, entry.file_id}, entry.size, entry.digest, std::nullopt});
        }
        checked.entries.emplace(label, std::move(*catalog));
    }
    return checked;
}

bool Client::has_convention_links() const { return manifest_.version == 2; }

// The pointer reaches into this client's manifest, so it holds only while the client stays alive
// and is not moved. Null means that the manifest's version is not 1.
const std::vector<EntryKey>* Client::boot_pack_covers() const {
    return manifest_.version == 1 ? &manifest_.boot_pack.covers : nullptr;
}

// Schema 2 needs nothing but the entry's digest. Schema 1 must look the key up again, because its
// url takes the full SHA-256 and the entry keeps only 16 bytes of it; that lookup also brings its
// url check.
std::expected<std::string, ClientError> Client::listed_shard_path(const EntryKey& key,
                                                                  const manifest::CatalogEntry& entry) const {
    if (manifest_.version == 2) return shard_path(entry.digest);
    PAK_TRY_ASSIGN(const EntryLocation location, locate_schema1(key));
    return shard_path(location);
}

std::optional<EntryLocation> Client::find_entry(const EntriesByNamespace& entries, const EntryKey& key) const {
    if (manifest_.version == 1) {
        const auto& members = manifest_.shards;
        const auto found = std::lower_bound(members.begin(), members.end(), key,
                                            [](const ShardMember& member, const EntryKey& wanted) { return member.key < wanted; });
        if (found == members.end() || found->key != key) return std::nullopt;
        return schema1_location(*found);
    }
    const auto list = entries.find(key.label);
    if (list == entries.end()) return std::nullopt;
    const auto found = std::lower_bound(list->second.begin(), list->second.end(), key.file_id,
                                        [](const manifest::CatalogEntry& entry, std::uint32_t id) { return entry.file_id < id; });
    if (found == list->second.end() || found->file_id != key.file_id) return std::nullopt;
    return EntryLocation{key, found->size, found->digest, std::nullopt};
}

// Entries with the same digest share one path, so they become one file here; emplace keeps the
// size of the first one seen.
std::expected<std::map<std::string, std::uint64_t>, ClientError> Client::shard_files(
    const EntriesByNamespace& entries) const {
    std::map<std::string, std::uint64_t> files;
    if (manifest_.version == 1) {
        for (const ShardMember& member : manifest_.shards) files.emplace(schema1_shard_url(member.sha256), member.size);
        return files;
    }
    for (const auto& [label, list] : entries) {
        for (const manifest::CatalogEntry& entry : list) {
            PAK_TRY_ASSIGN(std::string path, shard_path(entry.digest));
            files.emplace(std::move(path), entry.size);
        }
    }
    return files;
}

// Schema 1 has no catalogs, so its list is empty and not an error.
std::expected<std::vector<std::string>, ClientError> Client::catalog_paths(const EntriesByNamespace& entries) const {
    std::vector<std::string> paths;
    if (manifest_.version == 1) return paths;
    for (const auto& [label, list] : entries) {
        PAK_TRY_ASSIGN(std::string path, catalog_path(label));
        paths.push_back(std::move(path));
    }
    return paths;
}

// The immutable layout also serves the signed release file and its signature
// from its release directory, and each file of that directory under its
// fixed name for the clients that hard-code those.
void Client::add_immutable_references(References& references) const {
    std::vector<std::string> fixed_names;
    for (const std::string& path : references.files) {
        if (auto fixed = fixed_name_of(path)) fixed_names.push_back(std::move(*fixed));
    }
    references.files.insert(fixed_names.begin(), fixed_names.end());
    if (manifest_.release) {
        references.files.insert(manifest_.release->url);
        references.files.insert(manifest::signature_path(manifest_.release->url));
    }
}

std::expected<References, ClientError> Client::references(const EntriesByNamespace& entries) const {
    References references;
    references.files.insert(std::string(MANIFEST_PATH));
    references.files.insert(manifest_.boot_pack.url);
    for (const auto& member : manifest_.shards) references.files.insert(member.url);
    const bool schema2 = manifest_.version == 2;
    for (const auto& [label, list] : entries) {
        if (schema2) {
            PAK_TRY_ASSIGN(std::string catalog, catalog_path(label));
            references.files.insert(std::move(catalog));
        }
        for (const auto& entry : list) {
            if (schema2) {
                PAK_TRY_ASSIGN(std::string shard, shard_path(entry.digest));
                references.files.insert(std::move(shard));
            }
            references.links.insert(convention_link_path(label, entry.file_id));
        }
    }
    // Schema 1 has no convention links: every link found is one no catalog lists.
    if (!schema2) references.links.clear();
    if (layout_of(manifest_) == manifest::StoreLayout::Immutable) add_immutable_references(references);
    return references;
}

}  // namespace pak::client

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/manifest_document.hpp"
#include "client/release.hpp"
#include "client/source.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak::client {

// Catalogs are read whole; the limit is far above the catalog of any namespace
// a bake writes (about 25 bytes per entry).
inline constexpr std::uint64_t CATALOG_SIZE_LIMIT = std::uint64_t{256} << 20;

// Where one entry's bytes are and what they must be.
struct EntryLocation {
    EntryKey key;
    std::uint64_t size = 0;
    manifest::Digest16 digest16{};  // the first 16 bytes of the SHA-256 of the bytes
    std::optional<manifest::Digest32> sha256;  // schema 1 gives the whole digest
};

// Every entry of a store, by namespace label; each list ascends by file id.
using EntriesByNamespace = std::map<std::string, std::vector<manifest::CatalogEntry>>;

// What manifest.json and the catalogs of a store refer to, by path.
struct References {
    // Shard files, catalogs, the boot pack and the manifest itself; in the
    // immutable layout also the release file and signature it names and the
    // fixed-name copies of its release directory's files.
    std::unordered_set<std::string> files;
    // The convention link of every catalog entry.
    std::unordered_set<std::string> links;
};

// Hears what a checker reading every entry meets: each entry with the path
// of the shard file that holds it, and what is wrong, at which path.
struct EntryChecks {
    std::function<void(std::string shard_path, EntryLocation location)> shard;
    std::function<void(std::string path, std::string message)> problem;
};

// The entries a checker could read; `complete` is false when those of a
// namespace could not be read at all.
struct CheckedEntries {
    EntriesByNamespace entries;
    bool complete = true;
};

// What a walk over every entry of a store hears; a failure of either ends
// the walk with it.
struct EntryWalk {
    // Each entry, with the path of the shard file that holds it.
    std::function<std::expected<void, ClientError>(std::string shard_path, const EntryLocation& location)> entry;
    // Schema 2: each catalog's path and bytes as read, once its entries have been heard.
    std::function<std::expected<void, ClientError>(std::string path, Bytes bytes)> catalog;
};

// Reads a baked store as a game client does: manifest.json, then the
// catalogs or the `shards` map, then shard files, each checked against its
// digest and size before it is believed.
class Client {
public:
    // Fetches and checks manifest.json.
    static std::expected<Client, ClientError> open(std::unique_ptr<Source> source);

    // The same after the store's release (see read_release): when there is
    // one, manifest.json, the catalogs and whatever the caller passes to
    // check_listed must match it, or they are refused.
    static std::expected<Client, ClientError> open(std::unique_ptr<Source> source, const TrustOptions& trust);

    // Checks manifest.json's bytes read already from the source, so that a
    // caller that passes the same bytes on knows they are the ones checked.
    static std::expected<Client, ClientError> from_manifest_text(std::unique_ptr<Source> source,
                                                                 std::span<const std::uint8_t> text);

    Source& source() { return *source_; }
    const ManifestDocument& manifest() const { return manifest_; }
    const std::optional<CheckedRelease>& release() const { return release_; }

    // What is wrong with the fetched bytes of `path` against the release;
    // nothing when they match or the store has no release to check against.
    std::optional<ClientError> check_listed(std::string_view path, std::span<const std::uint8_t> bytes) const;

    // Fetches `path`, at most `limit` bytes and at most its signed size when
    // the release lists it; more than the signed size is a Mismatch.
    std::expected<Bytes, ClientError> fetch_listed(std::string_view path, std::uint64_t limit);

    // Schema 2: the path of a namespace's catalog, from the catalog template.
    std::expected<std::string, ClientError> catalog_path(std::string_view label) const;

    // Schema 2: fetches and decodes a listed namespace's catalog.
    std::expected<std::vector<manifest::CatalogEntry>, ClientError> read_catalog(std::string_view label);

    // The path of the shard file that holds an entry's bytes.
    std::expected<std::string, ClientError> shard_path(const EntryLocation& location) const;

    // Schema 2: the shard path of a 16-byte digest, from the shard template.
    std::expected<std::string, ClientError> shard_path(const manifest::Digest16& digest16) const;

    // Finds an entry through the catalog of its namespace or the `shards` map.
    std::expected<EntryLocation, ClientError> locate(const EntryKey& key);

    // An entry's bytes, fetched and checked against its size and digest.
    std::expected<Bytes, ClientError> get(const EntryKey& key);

    // Every entry of the store: the catalogs of all namespaces, or the `shards`
    // map with each digest cut to 16 bytes so that both schemas compare.
    std::expected<EntriesByNamespace, ClientError> all_entries();

    // Every entry where its shard file is, stopping at the first problem: a
    // schema 1 member whose url is not its shard's, a catalog path that is
    // not a plain relative path, a catalog that cannot be read.
    std::expected<void, ClientError> walk_entries(const EntryWalk& walk);

    // Every entry as a checker reads them, going on past what is wrong: a
    // schema 1 member whose url is not its shard's, a catalog that cannot be
    // read or serves two namespaces, a file id listed twice.
    CheckedEntries check_entries(const EntryChecks& checks);

    // Whether every entry has a convention link beside the shards (schema 2).
    bool has_convention_links() const;

    // The keys the boot pack's record says it holds, where the schema lists them (schema 1).
    const std::vector<EntryKey>* boot_pack_covers() const;

    // The shard path of an entry of `entries` (from all_entries or check_entries).
    std::expected<std::string, ClientError> listed_shard_path(const EntryKey& key,
                                                              const manifest::CatalogEntry& entry) const;

    // An entry as the `shards` map or the catalogs read into `entries` describe it.
    std::optional<EntryLocation> find_entry(const EntriesByNamespace& entries, const EntryKey& key) const;

    // Every shard file the entries name, by path, with the size the first of them gives.
    std::expected<std::map<std::string, std::uint64_t>, ClientError> shard_files(
        const EntriesByNamespace& entries) const;

    // The paths of the catalogs of `entries`' namespaces; none in schema 1.
    std::expected<std::vector<std::string>, ClientError> catalog_paths(const EntriesByNamespace& entries) const;

    // What the manifest and the catalogs of `entries` refer to.
    std::expected<References, ClientError> references(const EntriesByNamespace& entries) const;

private:
    Client(std::unique_ptr<Source> source, ManifestDocument manifest, std::optional<CheckedRelease> release)
        : source_(std::move(source)), manifest_(std::move(manifest)), release_(std::move(release)) {}

    static std::expected<Client, ClientError> open_immutable(std::unique_ptr<Source> source, const TrustOptions& trust,
                                                             std::span<const std::uint8_t> text,
                                                             ManifestDocument manifest);

    void add_immutable_references(References& references) const;
    std::expected<EntryLocation, ClientError> locate_schema1(const EntryKey& key) const;
    std::expected<EntryLocation, ClientError> locate_schema2(const EntryKey& key);
    // A catalog's bytes, fetched and checked against the release.
    std::expected<Bytes, ClientError> catalog_bytes(const std::string& path);

    std::unique_ptr<Source> source_;
    ManifestDocument manifest_;
    std::optional<CheckedRelease> release_;
};

// What is wrong with bytes that should be an entry's: their size or their
// digest; nothing when they are right.
std::optional<std::string> content_problem(std::span<const std::uint8_t> bytes, const EntryLocation& location,
                                           manifest::Sha256& hasher);

// Whether a schema 1 member's url is the one form schema 1 gives,
// shards/<sha256>.bin: any other could name a file outside the shards.
bool has_schema1_url(const ShardMember& member);

// Where a schema 1 member's bytes are.
EntryLocation schema1_location(const ShardMember& member);

// The first 16 bytes of a SHA-256 digest.
manifest::Digest16 first_16(const manifest::Digest32& digest);

// A fetch failure as a client error at `path`.
inline ClientError error_at(std::string path, const FetchError& error) {
    return ClientError::fetch(std::move(path), error);
}

}  // namespace pak::client

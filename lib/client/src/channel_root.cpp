#include "client/channel_root.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "client/client.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"
#include "manifest/release_directory.hpp"
#include "signing/signature.hpp"

namespace pak::client {
namespace {

// A prefix shorter than this matches too much to name a release on purpose.
constexpr std::size_t SHORTEST_RELEASE_PREFIX = 4;
// Existence checks in flight at once.
constexpr unsigned PARALLEL_CHECKS = 8;

std::unexpected<ClientError> failure(ClientError::Kind kind, std::string_view path, std::string message) {
    return std::unexpected(ClientError::at(kind, std::string(path), std::move(message)));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A source the caller keeps: a Client reads through it without owning it.
class BorrowedSource : public Source {
public:
    explicit BorrowedSource(Source& source) : source_(source) {}
    const std::string& name() const override { return source_.name(); }
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override {
        source_.fetch_many(requests, parallel, consume);
    }

private:
    Source& source_;
};

// The root text without its "release" member: what a copy in a release file holds.
std::expected<std::string, ClientError> without_pointer(std::span<const std::uint8_t> text) {
    auto stripped = manifest::with_release_pointer(text, std::nullopt);
    if (!stripped) return failure(ClientError::Kind::Format, manifest::MANIFEST_FILE, stripped.error());
    return std::move(*stripped);
}

// The root the copy of a signed release file describes, pretty-printed as a
// root is; nothing when the file is not a release of the immutable layout
// whose name spells its digest.
std::optional<std::string> copy_in_release_file(Source& source, const std::string& path) {
    const auto named_digest = manifest::signed_release_digest(path);
    if (!named_digest) return std::nullopt;
    auto text = source.fetch(path, manifest::RELEASE_SIZE_LIMIT);
    if (!text || manifest::Sha256().digest(*text) != *named_digest) return std::nullopt;
    auto release = manifest::parse_release(*text);
    if (!release || !release->manifest) return std::nullopt;
    auto pretty = manifest::with_release_pointer(bytes_of(*release->manifest), std::nullopt);
    if (!pretty) return std::nullopt;
    return std::move(*pretty);
}

}  // namespace

std::expected<std::optional<ChannelRoot>, ClientError> read_channel_root(Source& source, std::string_view channel) {
    const std::string path = manifest::channel_root_path(channel);
    auto text = source.fetch(path, MANIFEST_SIZE_LIMIT);
    if (!text && text.error().kind == FetchError::Kind::Missing) return std::nullopt;
    if (!text) return std::unexpected(ClientError::fetch(path, text.error()));
    auto document = parse_manifest(*text);
    if (!document) return std::unexpected(std::move(document.error()).within(fmt::format("{}: ", path)));
    const auto id = manifest::release_id_of_path(document->boot_pack.url);
    if (layout_of(*document) != manifest::StoreLayout::Immutable || !id) {
        return failure(ClientError::Kind::Refused, path,
                       "names no release directory: channels, rollback and promote work on the immutable layout "
                       "(pak-slice --layout immutable)");
    }
    return ChannelRoot{std::move(*text), std::move(*document), std::string(*id)};
}

std::expected<std::string, ClientError> find_release_directory(DirectorySource& directory, std::string_view wanted) {
    const std::string releases(manifest::RELEASES_DIRECTORY);
    if (wanted.size() < SHORTEST_RELEASE_PREFIX || wanted.size() > manifest::RELEASE_ID_LENGTH) {
        return failure(ClientError::Kind::Refused, releases,
                       fmt::format("{} is not a release id or a prefix of one of at least {} digits",
                                   std::string(wanted), SHORTEST_RELEASE_PREFIX));
    }
    PAK_TRY_ASSIGN(const std::vector<TreeEntry> tree, directory.walk(releases));
    std::vector<std::string> found;
    for (const TreeEntry& entry : tree) {
        if (entry.kind != TreeEntry::Kind::Directory) continue;
        if (manifest::classify_store_path(entry.path) != manifest::StorePath::ReleaseDirectory) continue;
        const std::string id = entry.path.substr(releases.size() + 1);
        if (id.starts_with(wanted)) found.push_back(id);
    }
    if (found.empty()) {
        return failure(ClientError::Kind::Refused, releases,
                       fmt::format("no release directory releases/{}{}: it was pruned or never made here",
                                   std::string(wanted), wanted.size() < manifest::RELEASE_ID_LENGTH ? "..." : ""));
    }
    if (found.size() > 1) {
        std::sort(found.begin(), found.end());
        return failure(ClientError::Kind::Refused, releases,
                       fmt::format("{} names {} release directories ({}, ...): give more digits",
                                   std::string(wanted), found.size(), found.front()));
    }
    return found.front();
}

std::expected<std::string, ClientError> root_of_release(Source& source, std::string_view id,
                                                        const std::vector<ChannelRoot>& roots,
                                                        std::span<const std::string> release_files) {
    for (const ChannelRoot& root : roots) {
        if (root.release_id == id) return without_pointer(root.text);
    }
    for (const std::string& path : release_files) {
        if (manifest::release_id_of_path(path) != id) continue;
        if (auto copy = copy_in_release_file(source, path)) return std::move(*copy);
    }
    return failure(ClientError::Kind::Refused, manifest::release_directory_path(id),
                   "holds no signed release file, whose copy of the root is what a rollback restores, and no "
                   "channel's root names it: an unsigned release keeps no root of its own");
}

std::expected<ReleaseNeeds, ClientError> release_needs(Source& source, std::string_view root_text) {
    PAK_TRY_ASSIGN(const ManifestDocument document, parse_manifest(bytes_of(root_text)));
    ReleaseNeeds needs;
    if (auto listed = named_release_files(source, document); !listed) {
        if (listed.error().cause != FetchError::Kind::Missing) return std::unexpected(std::move(listed.error()));
        needs.missing.push_back(listed.error().path);
        return needs;
    }
    PAK_TRY_ASSIGN(Client client, Client::from_manifest_text(std::make_unique<BorrowedSource>(source), bytes_of(root_text)));
    PAK_TRY_ASSIGN(const EntriesByNamespace entries, client.all_entries());
    PAK_TRY_ASSIGN(const auto shards, client.shard_files(entries));
    for (const auto& [label, listed] : entries) {
        needs.entries += listed.size();
        for (const manifest::CatalogEntry& entry : listed) needs.bytes += entry.size;
    }
    std::vector<FetchRequest> requests;
    requests.reserve(shards.size());
    // A limit of nothing reads no byte: a file that is there answers TooLarge or empty.
    for (const auto& [path, size] : shards) requests.push_back({path, 0});
    std::mutex guard;
    source.fetch_many(requests, PARALLEL_CHECKS, [&](std::size_t index, FetchResult&& result) {
        if (result || result.error().kind != FetchError::Kind::Missing) return;
        const std::lock_guard lock(guard);
        needs.missing.push_back(requests[index].path);
    });
    std::sort(needs.missing.begin(), needs.missing.end());
    return needs;
}

std::expected<SwitchedRoot, ClientError> switch_channel_root(DirectorySource& directory, std::string_view channel,
                                                             std::string_view root_text,
                                                             const signing::SecretKey* key,
                                                             const ReleaseTiming& timing) {
    SwitchedRoot switched{manifest::channel_root_path(channel), std::nullopt, ""};
    std::string text(root_text);
    if (key != nullptr) {
        PAK_TRY_ASSIGN(ImmutableRelease written,
                       write_immutable_release(directory, bytes_of(root_text), *key, timing, std::nullopt, channel));
        auto named = manifest::with_release_pointer(bytes_of(root_text), written.pointer);
        if (!named) return failure(ClientError::Kind::Format, switched.path, named.error());
        text = std::move(*named);
        switched.release_url = written.pointer.url;
        switched.signed_release = std::move(written.release);
    }
    if (!channel.empty()) {
        PAK_TRY(directory.make_directories(fmt::format("{}/{}", manifest::CHANNELS_DIRECTORY, channel)));
    }
    // The switch: the channel's one mutable name, replaced whole.
    PAK_TRY(directory.replace_file(switched.path, bytes_of(text)));
    return switched;
}

}  // namespace pak::client

// A store as a client fetches it: the input is the text of manifest.json,
// then (after the first zero byte, which JSON text cannot hold) the bytes
// that every other path serves, read as a catalog or a shard. The client
// opens the manifest, reads the catalogs of the first namespaces, looks up
// and fetches their first entries (or the first `shards` members). Whatever
// it accepts must hold together: paths it builds are plain relative paths,
// catalog ids never fall, and a lookup finds the entry that a plain scan of
// the catalog finds first.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/client.hpp"

namespace {

using namespace pak::client;

// The namespaces and entries a run looks at: enough to reach every path of
// the lookups without making one input cost much.
constexpr std::size_t MAX_NAMESPACES = 4;
constexpr std::size_t MAX_ENTRIES = 4;

class MemoryStore final : public Source {
public:
    MemoryStore(Bytes manifest, Bytes rest) : manifest_(std::move(manifest)), rest_(std::move(rest)) {}

    const std::string& name() const override { return name_; }

    FetchResult fetch(std::string_view path, std::uint64_t size_limit) override {
        if (!is_safe_relative_path(path)) __builtin_trap();
        const Bytes& bytes = path == "manifest.json" ? manifest_ : rest_;
        if (bytes.size() > size_limit) return std::unexpected(FetchError{FetchError::Kind::TooLarge, "too large"});
        return bytes;
    }

    void fetch_many(std::span<const FetchRequest> requests, unsigned, const FetchConsumer& consume) override {
        for (std::size_t index = 0; index < requests.size(); ++index) {
            consume(index, fetch(requests[index].path, requests[index].size_limit));
        }
    }

private:
    std::string name_ = "memory";
    Bytes manifest_;
    Bytes rest_;
};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_located(Client& client, const EntryKey& key, const pak::manifest::CatalogEntry& expected) {
    const auto location = client.locate(key);
    require(location && location->size == expected.size && location->digest16 == expected.digest);
    const auto path = client.shard_path(*location);
    require(!path || is_safe_relative_path(*path));
    (void)client.get(key);
}

void exercise_schema2(Client& client) {
    const auto& labels = client.manifest().namespaces;
    require(std::is_sorted(labels.begin(), labels.end()));
    for (std::size_t index = 0; index < std::min(labels.size(), MAX_NAMESPACES); ++index) {
        const std::string& label = labels[index];
        const auto catalog_path = client.catalog_path(label);
        require(!catalog_path || is_safe_relative_path(*catalog_path));
        const auto entries = client.read_catalog(label);
        if (!entries) continue;
        for (std::size_t at = 1; at < entries->size(); ++at) require((*entries)[at - 1].file_id <= (*entries)[at].file_id);
        for (std::size_t at = 0; at < std::min(entries->size(), MAX_ENTRIES); ++at) {
            const auto& entry = (*entries)[at];
            // The lookup must find the first entry with this id, as a scan does.
            const auto first = std::find_if(entries->begin(), entries->end(),
                                            [&](const auto& other) { return other.file_id == entry.file_id; });
            check_located(client, EntryKey{label, entry.file_id}, *first);
        }
        (void)client.locate(EntryKey{label, 0xFFFFFFFF});
    }
    (void)client.locate(EntryKey{"not/listed", 1});
}

void exercise_schema1(Client& client) {
    const auto& members = client.manifest().shards;
    require(std::is_sorted(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
    for (std::size_t index = 0; index < std::min(members.size(), MAX_ENTRIES); ++index) {
        const ShardMember& member = members[index];
        if (member.url != schema1_shard_url(member.sha256)) {
            require(!client.locate(member.key));
            continue;
        }
        check_located(client, member.key, {first_16(member.sha256), member.size, member.key.file_id});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto split = std::find(input.begin(), input.end(), std::uint8_t{0});
    Bytes manifest(input.begin(), split);
    Bytes rest(split == input.end() ? split : split + 1, input.end());
    auto client = Client::open(std::make_unique<MemoryStore>(std::move(manifest), std::move(rest)));
    if (!client) return 0;
    const ManifestDocument& document = client->manifest();
    require(document.version == 1 || document.version == 2);
    require(is_safe_relative_path(document.boot_pack.url));
    if (document.version == 2) {
        exercise_schema2(*client);
    } else {
        exercise_schema1(*client);
    }
    return 0;
}

#include "release_directories.hpp"

#include <algorithm>
#include <map>

#include "client/store_layout.hpp"
#include "common/try.hpp"
#include "manifest/release_directory.hpp"

namespace pak::cdn {

std::vector<ReleaseDirectory> group_release_directories(
    const std::vector<std::string>& paths, const std::function<std::optional<std::int64_t>(const std::string&)>& time_of) {
    std::map<std::string, ReleaseDirectory, std::less<>> by_id;
    for (const std::string& path : paths) {
        const auto id = manifest::release_id_of_path(path);
        if (!id) continue;
        auto [found, fresh] = by_id.try_emplace(std::string(*id));
        ReleaseDirectory& directory = found->second;
        if (fresh) directory = {std::string(*id), {}, std::int64_t{0}};
        directory.files.push_back(path);
        const std::optional<std::int64_t> modified = time_of(path);
        directory.newest = modified && directory.newest ? std::optional(std::max(*directory.newest, *modified)) : std::nullopt;
    }
    std::vector<ReleaseDirectory> directories;
    for (auto& [id, directory] : by_id) directories.push_back(std::move(directory));
    return directories;
}

std::set<std::string> release_directories_to_keep(const std::vector<ReleaseDirectory>& directories,
                                                  const std::optional<std::string>& current_id,
                                                  std::optional<std::int64_t> root_time, std::int64_t keep_seconds,
                                                  std::int64_t now) {
    // The known times in order: a listing may name millions of directories,
    // so the oldest newer one is looked up, not searched for.
    std::vector<std::int64_t> times;
    for (const ReleaseDirectory& directory : directories) {
        if (directory.newest) times.push_back(*directory.newest);
    }
    std::ranges::sort(times);
    std::set<std::string> kept;
    for (const ReleaseDirectory& directory : directories) {
        if (directory.id == current_id || !directory.newest || !root_time) {
            kept.insert(directory.id);
            continue;
        }
        // When a newer release took this one's place, at the latest.
        std::int64_t replaced = *root_time;
        if (const auto newer = std::ranges::upper_bound(times, *directory.newest); newer != times.end()) {
            replaced = std::min(replaced, *newer);
        }
        if (now - replaced < keep_seconds) kept.insert(directory.id);
    }
    return kept;
}

std::expected<void, client::ClientError> add_kept_release_directories(client::Client& client,
                                                                     const std::vector<ReleaseDirectory>& directories,
                                                                     const std::set<std::string>& kept,
                                                                     client::References& references) {
    for (const ReleaseDirectory& directory : directories) {
        if (!kept.contains(directory.id)) continue;
        for (const std::string& path : directory.files) {
            const bool fresh = references.files.insert(path).second;
            if (!fresh || client::classify_store_path(path) != client::StorePath::ReleaseCatalog) continue;
            auto bytes = client.source().fetch(path, client::CATALOG_SIZE_LIMIT);
            if (!bytes) return std::unexpected(client::error_at(path, bytes.error()));
            auto entries = client::read_catalog(*bytes);
            if (!entries) return std::unexpected(client::ClientError::at(client::ClientError::Kind::Format, path, entries.error()));
            for (const client::CatalogEntry& entry : *entries) {
                PAK_TRY_ASSIGN(std::string shard, client.shard_path(entry.digest));
                references.files.insert(std::move(shard));
            }
        }
    }
    return {};
}

}  // namespace pak::cdn

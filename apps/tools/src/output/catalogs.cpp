#include "output/catalogs.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "common/quoted.hpp"
#include "common/file_io.hpp"
#include "common/try.hpp"
#include "manifest/v2.hpp"

namespace pak::tools {
namespace {

// More entries than this in manifest/ are not a bake's.
constexpr std::size_t MAX_CARRIED_ENTRIES = 1 << 16;

std::vector<std::string> sorted_labels(const CatalogMap& catalogs) {
    std::vector<std::string> labels;
    labels.reserve(catalogs.size());
    for (const auto& [label, entries] : catalogs) labels.push_back(label);
    std::sort(labels.begin(), labels.end());
    return labels;
}

// Encodes before anything is created, so that a catalog that cannot be
// encoded leaves no file behind. The file goes into the staging directory,
// which no client reads; a directory standing at its name in the served
// directory is refused here, before the switch, as writing in place would.
ToolResult<void> stage_catalog(int served_fd, int staging_fd, std::string_view name,
                               const std::filesystem::path& path, const manifest::NamespaceCatalog& catalog) {
    const auto bytes = catalog.encode();
    if (!bytes) {
        return std::unexpected(
            ToolError::validation(fmt::format("encode catalog {}: {}", quote_path(path.native()), bytes.error())));
    }
    auto created = [&]() -> std::expected<UniqueFd, IoError> {
        PAK_TRY_ASSIGN(const EntryStatus status, status_at(served_fd, name));
        if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
        return create_file_at(staging_fd, name);
    }();
    if (!created) return std::unexpected(ToolError::io("create catalog", path, created.error()));
    auto written = write_all(created->get(), *bytes);
    if (written) written = created->close();
    if (!written) return std::unexpected(ToolError::io("write catalog", path, written.error()));
    return {};
}

// Files of manifest/ that are not catalogs (a note someone put there) stay
// across the switch: given a second name in the staging directory, before
// the switch, so that no stop can lose them. Directories there are moved
// over after the switch (carry_directories_over).
ToolResult<void> carry_files_over(int served_fd, int staging_fd, const std::filesystem::path& served_path) {
    auto carried = [&]() -> IoResult {
        PAK_TRY_ASSIGN(UniqueFd listing, open_directory_beneath(served_fd, ".", true));
        PAK_TRY_ASSIGN(const auto entries, list_directory_at(listing.get(), MAX_CARRIED_ENTRIES));
        for (const auto& entry : entries) {
            if (!carried_across_switch(entry) || entry.kind == EntryStatus::Kind::Directory) continue;
            PAK_TRY_ASSIGN(const EntryStatus staged, status_at(staging_fd, entry.name));
            if (staged.kind != EntryStatus::Kind::Missing) continue;
            PAK_TRY(link_at(served_fd, entry.name, staging_fd, entry.name));
        }
        return {};
    }();
    if (!carried) return std::unexpected(ToolError::io("keep files of", served_path, carried.error()));
    return {};
}

bool names_no_directory_of_its_own(std::string_view slug) { return slug.empty() || slug == "." || slug == ".."; }

}  // namespace

bool carried_across_switch(const DirectoryEntry& entry) {
    return entry.kind == EntryStatus::Kind::Directory || !manifest::is_catalog_name(entry.name);
}

void carry_directories_over(int previous_fd, int served_fd) {
    auto listing = open_directory_beneath(previous_fd, ".", true);
    if (!listing) return;
    auto entries = list_directory_at(listing->get(), MAX_CARRIED_ENTRIES);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.kind != EntryStatus::Kind::Directory) continue;
        auto standing = status_at(served_fd, entry.name);
        if (standing && standing->kind == EntryStatus::Kind::Missing) {
            (void)rename_at(previous_fd, entry.name, served_fd, entry.name);
        }
    }
}

ToolResult<void> check_slug_collisions(const CatalogMap& catalogs) {
    std::vector<std::pair<std::string, std::string_view>> by_slug;  // (slug, label)
    by_slug.reserve(catalogs.size());
    for (const auto& [label, entries] : catalogs) by_slug.emplace_back(manifest::namespace_slug(label), label);
    std::sort(by_slug.begin(), by_slug.end());
    for (const auto& [slug, label] : by_slug) {
        if (!names_no_directory_of_its_own(slug)) continue;
        return std::unexpected(ToolError::validation(
            fmt::format("namespace {} has the slug {}, which names no directory of its own", quote_text(label),
                        quote_text(slug))));
    }
    const auto collision = std::adjacent_find(by_slug.begin(), by_slug.end(),
                                              [](const auto& a, const auto& b) { return a.first == b.first; });
    if (collision == by_slug.end()) return {};
    return std::unexpected(ToolError::validation(
        fmt::format("namespaces {} and {} share the slug {}", quote_text(collision->second),
                    quote_text(std::next(collision)->second), quote_text(collision->first))));
}

ToolResult<std::vector<std::string>> stage_namespace_catalogs(CatalogMap&& catalogs, const OutputDirectory& output) {
    CatalogMap owned = std::move(catalogs);
    // The served directory is made when missing, so that the switch always
    // exchanges two directories.
    auto served = [&]() -> std::expected<MadeDirectory, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(true));
        return make_directories_beneath(root, CATALOG_DIRECTORY);
    }();
    if (!served) {
        return std::unexpected(ToolError::io("create manifest dir", output.layout().catalogs(), served.error()));
    }
    auto staging = [&]() -> std::expected<MadeDirectory, IoError> {
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        return make_directory_beneath(temporary, STAGED_CATALOG_DIRECTORY);
    }();
    if (!staging) {
        return std::unexpected(ToolError::io("create manifest dir", output.layout().catalogs(), staging.error()));
    }
    std::vector<std::string> labels = sorted_labels(owned);
    for (auto& [label, entries] : owned) {
        const std::string name = manifest::catalog_name(label);
        const manifest::NamespaceCatalog catalog(label, 0, std::move(entries));
        PAK_TRY(stage_catalog(served->fd.get(), staging->fd.get(), name, output.layout().catalogs() / name, catalog));
    }
    if (!served->created) PAK_TRY(carry_files_over(served->fd.get(), staging->fd.get(), output.layout().catalogs()));
    return labels;
}

}  // namespace pak::tools

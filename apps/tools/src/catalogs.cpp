#include "catalogs.hpp"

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

std::vector<std::string> sorted_labels(const CatalogMap& catalogs) {
    std::vector<std::string> labels;
    labels.reserve(catalogs.size());
    for (const auto& [label, entries] : catalogs) labels.push_back(label);
    std::sort(labels.begin(), labels.end());
    return labels;
}

// Encodes before anything is created, so that a catalog that cannot be
// encoded leaves no file behind; the complete file then replaces the
// previous catalog in one rename.
ToolResult<void> write_catalog(const OutputDirectory& output, int directory_fd, std::string_view name,
                               const std::filesystem::path& path, const manifest::NamespaceCatalog& catalog) {
    const auto bytes = catalog.encode();
    if (!bytes) {
        return std::unexpected(
            ToolError::validation(fmt::format("encode catalog {}: {}", quote_path(path.native()), bytes.error())));
    }
    const std::string temporary_name = output.temporary_name(name);
    auto created = [&]() -> std::expected<std::pair<int, UniqueFd>, IoError> {
        PAK_TRY_ASSIGN(const EntryStatus status, status_at(directory_fd, name));
        if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        PAK_TRY_ASSIGN(UniqueFd file, create_file_at(temporary, temporary_name));
        return std::pair(temporary, std::move(file));
    }();
    if (!created) return std::unexpected(ToolError::io("create catalog", path, created.error()));
    auto& [temporary, file] = *created;
    auto written = write_all(file.get(), *bytes);
    if (written) written = file.close();
    if (written) written = rename_at(temporary, temporary_name, directory_fd, name);
    if (!written) {
        (void)remove_file_at(temporary, temporary_name);
        return std::unexpected(ToolError::io("write catalog", path, written.error()));
    }
    return {};
}

bool names_no_directory_of_its_own(std::string_view slug) { return slug.empty() || slug == "." || slug == ".."; }

}  // namespace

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

ToolResult<std::vector<std::string>> write_namespace_catalogs(CatalogMap&& catalogs, const OutputDirectory& output) {
    CatalogMap owned = std::move(catalogs);
    auto directory = [&]() -> std::expected<MadeDirectory, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(true));
        return make_directories_beneath(root, CATALOG_DIRECTORY);
    }();
    if (!directory) {
        return std::unexpected(ToolError::io("create manifest dir", output.layout().catalogs(), directory.error()));
    }
    std::vector<std::string> labels = sorted_labels(owned);
    for (auto& [label, entries] : owned) {
        const std::string name = manifest::namespace_slug(label).append(SHARD_SUFFIX);
        const manifest::NamespaceCatalog catalog(label, 0, std::move(entries));
        PAK_TRY(write_catalog(output, directory->fd.get(), name, output.layout().catalogs() / name, catalog));
    }
    return labels;
}

}  // namespace pak::tools

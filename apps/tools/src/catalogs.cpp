#include "catalogs.hpp"

#include <algorithm>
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

// Encodes before the file is created, so that a catalog that cannot be
// encoded leaves no file behind.
ToolResult<void> write_catalog(const std::filesystem::path& path, const manifest::NamespaceCatalog& catalog) {
    const auto bytes = catalog.encode();
    if (!bytes) {
        return std::unexpected(
            ToolError::validation(fmt::format("encode catalog {}: {}", quote_path(path.native()), bytes.error())));
    }
    auto file = create_file(path);
    if (!file) return std::unexpected(ToolError::io("create catalog", path, file.error()));
    if (auto written = write_all(file->get(), *bytes); !written) {
        return std::unexpected(ToolError::io("write catalog", path, written.error()));
    }
    if (auto closed = file->close(); !closed) return std::unexpected(ToolError::io("write catalog", path, closed.error()));
    return {};
}

}  // namespace

ToolResult<void> check_slug_collisions(const CatalogMap& catalogs) {
    std::vector<std::pair<std::string, std::string_view>> by_slug;  // (slug, label)
    by_slug.reserve(catalogs.size());
    for (const auto& [label, entries] : catalogs) by_slug.emplace_back(manifest::namespace_slug(label), label);
    std::sort(by_slug.begin(), by_slug.end());
    const auto collision = std::adjacent_find(by_slug.begin(), by_slug.end(),
                                              [](const auto& a, const auto& b) { return a.first == b.first; });
    if (collision == by_slug.end()) return {};
    return std::unexpected(ToolError::validation(
        fmt::format("namespaces {} and {} share the slug {}", quote_text(collision->second),
                    quote_text(std::next(collision)->second), quote_text(collision->first))));
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(CatalogMap&& catalogs, const OutputLayout& layout) {
    CatalogMap owned = std::move(catalogs);
    const std::filesystem::path directory = layout.catalogs();
    if (auto made = pak::create_directories(directory); !made) {
        return std::unexpected(ToolError::io("create manifest dir", directory, made.error()));
    }
    std::vector<std::string> labels = sorted_labels(owned);
    for (auto& [label, entries] : owned) {
        const std::filesystem::path path = layout.catalog(manifest::namespace_slug(label));
        const manifest::NamespaceCatalog catalog(label, 0, std::move(entries));
        PAK_TRY(write_catalog(path, catalog));
    }
    return labels;
}

}  // namespace pak::tools

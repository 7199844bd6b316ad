#include "bundle.hpp"

#include <fmt/format.h>

#include "dat/archive.hpp"

namespace pak::tools {
namespace {

ToolError read_failure(std::string_view label, std::uint32_t file_id, const dat::DatError& error) {
    return ToolError::validation(fmt::format("read {}/{:#x}: {}", label, file_id, error.display()));
}

bool names_any_dat(const PakSliceOptions& options) {
    return options.eor_portal || options.eor_cell || options.eor_local;
}

// Opens one DAT file, records its iteration number and adds its files; the
// file is closed when this returns.
ToolResult<void> read_one_dat(const std::filesystem::path& path, std::string_view label, std::uint32_t& iteration,
                              BundleEntries& entries) {
    auto database = dat::DatDatabase::create(path);
    if (!database) return std::unexpected(ToolError::dat_open(path, database.error().display()));
    iteration = database->header().master_map_id;
    return ingest_dat_into(*database, label, entries);
}

ToolResult<InputBundle> read_combined(const PakSliceOptions& options) {
    auto bundle = read_from_tma(*options.input);
    if (!bundle) return bundle;
    auto dats = read_from_canonical_dats(options);
    if (!dats) return dats;
    for (auto& [key, bytes] : dats->entries) {
        bundle->entries.insert_or_assign(key, std::move(bytes));
    }
    bundle->source = dats->source;
    return bundle;
}

}  // namespace

ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options) {
    if (options.input && names_any_dat(options)) return read_combined(options);
    if (options.input) return read_from_tma(*options.input);
    if (names_any_dat(options)) return read_from_canonical_dats(options);
    return std::unexpected(
        ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
}

ToolResult<InputBundle> read_from_tma(const std::filesystem::path& path) {
    auto reader = dat::TmaReader::open(path);
    if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().display()));
    InputBundle bundle;
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) {
        auto entry = reader->read_entry_at(index);
        if (!entry) {
            return std::unexpected(ToolError::validation(fmt::format("TMA entry read: {}", entry.error().display())));
        }
        if (entry->flags & dat::TMA_FLAG_SKIP_IMPORT) continue;
        auto namespace_id = entry->namespace_id();
        if (!namespace_id) {
            return std::unexpected(
                ToolError::validation(fmt::format("TMA entry namespace decode: {}", namespace_id.error().display())));
        }
        const std::string_view label = namespace_id->as_str();
        auto content = reader->get_file_in_namespace(label, entry->file_id);
        if (!content) return std::unexpected(read_failure(label, entry->file_id, content.error()));
        bundle.entries.insert_or_assign(BundleKey{std::string(label), entry->file_id}, std::move(*content));
    }
    return bundle;
}

ToolResult<InputBundle> read_from_canonical_dats(const PakSliceOptions& options) {
    InputBundle bundle;
    auto& source = bundle.source;
    if (options.eor_portal) {
        if (auto read = read_one_dat(*options.eor_portal, PORTAL_NAMESPACE, source.portal_dat_iteration, bundle.entries);
            !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (options.eor_cell) {
        if (auto read = read_one_dat(*options.eor_cell, CELL_NAMESPACE, source.cell_dat_iteration, bundle.entries);
            !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (options.eor_local) {
        if (auto read = read_one_dat(*options.eor_local, LOCAL_NAMESPACE, source.local_dat_iteration, bundle.entries);
            !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return bundle;
}

ToolResult<void> ingest_dat_into(const dat::DatDatabase& database, std::string_view label, BundleEntries& entries) {
    // Offset order reads the file front to back; the order only decides which
    // failing file is reported first.
    for (const std::uint32_t file_id : database.file_ids_by_offset()) {
        auto content = database.get_file(file_id);
        if (!content) return std::unexpected(read_failure(label, file_id, content.error()));
        entries.insert_or_assign(BundleKey{std::string(label), file_id}, std::move(*content));
    }
    return {};
}

}  // namespace pak::tools

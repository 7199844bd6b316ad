#include "bundle.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "dat/archive.hpp"
#include "dat/utils.hpp"

namespace pak::tools {
namespace {

ToolError read_failure(std::string_view label, std::uint32_t file_id, const dat::DatError& error) {
    return ToolError::validation(fmt::format("read {}/{:#x}: {}", label, file_id, error.display()));
}

ToolError over_budget(std::string_view label, std::uint32_t file_id, const std::filesystem::path& path,
                      std::uint64_t size, const MemoryBudget& budget) {
    return ToolError::validation(fmt::format(
        "read {}/{:#x}: memory budget exceeded: this entry of {} needs {} bytes, the bundle holds {} bytes so far "
        "and the budget is {} bytes",
        label, file_id, quote_path(path.native()), size, budget.held(), budget.limit()));
}

// The most bytes fetching a DAT entry can return.
std::uint64_t fetch_size(const dat::DatFileEntry& entry) {
    return entry.is_compressed() ? dat::lrs_output_bound(entry.size) : entry.size;
}

// The bytes fetching an archive record allocates: its recorded size once
// decompressed, its stored bytes otherwise. A stored range outside the file
// fails on its range before anything is allocated.
std::uint64_t fetch_size(const dat::TmaReader& reader, const dat::TmaEntry& entry) {
    const std::uint64_t length = reader.file_length();
    if (entry.offset > length || entry.comp_size > length - entry.offset) return 0;
    return (entry.flags & dat::TMA_FLAG_COMPRESSED) != 0 ? entry.size : entry.comp_size;
}

// Adds content fetched under a reservation of `reserved` bytes; what it does
// not use goes back to the budget, and so do the bytes of an entry it replaces.
void insert_reserved(BundleEntries& entries, BundleKey key, std::vector<std::uint8_t> content,
                     std::uint64_t reserved, MemoryBudget& budget) {
    budget.release(reserved - std::min<std::uint64_t>(reserved, content.size()));
    auto [position, inserted] = entries.try_emplace(std::move(key));
    if (!inserted) budget.release(position->second.size());
    position->second = std::move(content);
}

bool names_any_dat(const PakSliceOptions& options) {
    return options.eor_portal || options.eor_cell || options.eor_local;
}

// Opens one DAT file, records its iteration number and adds its files; the
// file is closed when this returns.
ToolResult<void> read_one_dat(const std::filesystem::path& path, std::string_view label, std::uint32_t& iteration,
                              BundleEntries& entries, MemoryBudget& budget) {
    auto database = dat::DatDatabase::create(path);
    if (!database) return std::unexpected(ToolError::dat_open(path, database.error().display()));
    iteration = database->header().master_map_id;
    return ingest_dat_into(*database, label, path, entries, budget);
}

ToolResult<InputBundle> read_combined(const PakSliceOptions& options, MemoryBudget& budget) {
    auto bundle = read_from_tma(*options.input, budget);
    if (!bundle) return bundle;
    auto dats = read_from_canonical_dats(options, budget);
    if (!dats) return dats;
    for (auto& [key, bytes] : dats->entries) {
        const std::uint64_t size = bytes.size();
        insert_reserved(bundle->entries, key, std::move(bytes), size, budget);
    }
    bundle->source = dats->source;
    return bundle;
}

}  // namespace

ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options) {
    MemoryBudget budget = MemoryBudget::for_this_process();
    return read_input_bundle(options, budget);
}

ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options, MemoryBudget& budget) {
    if (options.input && names_any_dat(options)) return read_combined(options, budget);
    if (options.input) return read_from_tma(*options.input, budget);
    if (names_any_dat(options)) return read_from_canonical_dats(options, budget);
    return std::unexpected(
        ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
}

ToolResult<InputBundle> read_from_tma(const std::filesystem::path& path, MemoryBudget& budget) {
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
        // The record the lookup finds is weighed, not the one just read: an
        // index may list one id twice with different sizes.
        auto found = reader->find_in_namespace(label, entry->file_id);
        if (!found) return std::unexpected(read_failure(label, entry->file_id, found.error()));
        const std::uint64_t size = fetch_size(*reader, *found);
        if (!budget.reserve(size)) return std::unexpected(over_budget(label, entry->file_id, path, size, budget));
        auto content = reader->read_entry_data(*found);
        if (!content) return std::unexpected(read_failure(label, entry->file_id, content.error()));
        insert_reserved(bundle.entries, BundleKey{std::string(label), entry->file_id}, std::move(*content), size,
                        budget);
    }
    return bundle;
}

ToolResult<InputBundle> read_from_canonical_dats(const PakSliceOptions& options, MemoryBudget& budget) {
    InputBundle bundle;
    auto& source = bundle.source;
    const struct {
        const std::optional<std::filesystem::path>& path;
        const char* label;
        std::uint32_t& iteration;
    } dats[] = {
        {options.eor_portal, PORTAL_NAMESPACE, source.portal_dat_iteration},
        {options.eor_cell, CELL_NAMESPACE, source.cell_dat_iteration},
        {options.eor_local, LOCAL_NAMESPACE, source.local_dat_iteration},
    };
    for (const auto& dat : dats) {
        if (!dat.path) continue;
        if (auto read = read_one_dat(*dat.path, dat.label, dat.iteration, bundle.entries, budget); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return bundle;
}

ToolResult<void> ingest_dat_into(const dat::DatDatabase& database, std::string_view label,
                                 const std::filesystem::path& path, BundleEntries& entries, MemoryBudget& budget) {
    // Offset order reads the file front to back; the order only decides which
    // failing file is reported first.
    for (const std::uint32_t file_id : database.file_ids_by_offset()) {
        const std::uint64_t size = fetch_size(database.directory().at(file_id));
        if (!budget.reserve(size)) return std::unexpected(over_budget(label, file_id, path, size, budget));
        auto content = database.get_file(file_id);
        if (!content) return std::unexpected(read_failure(label, file_id, content.error()));
        insert_reserved(entries, BundleKey{std::string(label), file_id}, std::move(*content), size, budget);
    }
    return {};
}

}  // namespace pak::tools

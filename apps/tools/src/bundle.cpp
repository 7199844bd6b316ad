#include "bundle.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "dat/archive.hpp"
#include "dat/utils.hpp"
#include "parallel.hpp"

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

bool names_any_dat(const PakSliceOptions& options) {
    return options.eor_portal || options.eor_cell || options.eor_local;
}

// Adds content fetched under a reservation of `reserved` bytes; what it does
// not use goes back to the budget, and so do the bytes of an entry it replaces.
void insert_reserved(BundleEntries& entries, BundleKey key, EntryBytes content, std::uint64_t reserved,
                     MemoryBudget& budget) {
    budget.release(reserved - std::min<std::uint64_t>(reserved, content.size()));
    auto [position, inserted] = entries.try_emplace(std::move(key));
    if (!inserted) budget.release(position->second.size());
    position->second = std::move(content);
}

// One input file of a run, and what reading it alone gives: its entries, the
// arena their bytes are kept in, and a DAT file's iteration number.
struct InputFile {
    const std::filesystem::path* path;
    const char* label;  // a DAT file's namespace; none for the archive
    std::uint32_t* iteration;
};

struct InputPart {
    BundleEntries entries;
    EntryArena arena;
};

ToolResult<void> read_archive(const std::filesystem::path& path, InputPart& part, MemoryBudget& budget) {
    auto reader = dat::TmaReader::open(path);
    if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().display()));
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
        insert_reserved(part.entries, BundleKey{std::string(label), entry->file_id}, std::move(*content), size,
                        budget);
    }
    return {};
}

// Reads every file of one DAT file under `label`, its bytes into the part's
// arena; the file is closed when this returns.
ToolResult<void> read_dat(const std::filesystem::path& path, std::string_view label, std::uint32_t& iteration,
                          InputPart& part, MemoryBudget& budget) {
    auto database = dat::DatDatabase::create(path);
    if (!database) return std::unexpected(ToolError::dat_open(path, database.error().display()));
    iteration = database->header().master_map_id;
    const auto room = [&part](std::size_t size) { return part.arena.allocate(size); };
    // Offset order reads the file front to back; the order only decides which
    // failing file is reported first.
    for (const std::uint32_t file_id : database->file_ids_by_offset()) {
        const std::uint64_t size = fetch_size(database->directory().at(file_id));
        if (!budget.reserve(size)) return std::unexpected(over_budget(label, file_id, path, size, budget));
        auto content = database->read_file_into(file_id, room);
        if (!content) return std::unexpected(read_failure(label, file_id, content.error()));
        // A compressed file's room was its most; the rest serves the next file.
        part.arena.keep_front(*content, content->size());
        insert_reserved(part.entries, BundleKey{std::string(label), file_id}, EntryBytes::view(*content), size,
                        budget);
    }
    return {};
}

ToolResult<void> read_input(const InputFile& input, InputPart& part, MemoryBudget& budget) {
    if (input.label == nullptr) return read_archive(*input.path, part, budget);
    return read_dat(*input.path, input.label, *input.iteration, part, budget);
}

// The inputs in the order they are laid over each other: the archive, then
// the DAT files, whose entries replace the archive's of the same key.
std::vector<InputFile> inputs_of(const PakSliceOptions& options, manifest::ManifestSource& source) {
    std::vector<InputFile> inputs;
    if (options.input) inputs.push_back({&*options.input, nullptr, nullptr});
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
        if (dat.path) inputs.push_back({&*dat.path, dat.label, &dat.iteration});
    }
    return inputs;
}

// Reads every input into its own part, on up to `threads` threads. Each
// input's errors are those of reading it alone; which input's error is
// returned, and the budget's figures in it, are only those of reading the
// inputs one after another when `threads` is 1.
ToolResult<std::vector<InputPart>> read_parts(const std::vector<InputFile>& inputs, MemoryBudget& budget,
                                              unsigned threads) {
    std::vector<InputPart> parts(inputs.size());
    const std::uint64_t held_before = budget.held();
    auto read = run_in_order(
        inputs.size(), [&](std::size_t index) { return read_input(inputs[index], parts[index], budget); }, threads);
    if (!read) {
        parts.clear();
        budget.release(budget.held() - held_before);
        return std::unexpected(std::move(read.error()));
    }
    return parts;
}

// Lays the parts over each other in input order, moving their entries (the
// map nodes themselves) and arenas into the bundle.
void lay_over(std::vector<InputPart>& parts, InputBundle& bundle, MemoryBudget& budget) {
    for (InputPart& part : parts) {
        // What the bundle holds moves under the part's entries, except where
        // the part has the same key: those stay behind, replaced.
        part.entries.merge(bundle.entries);
        for (const auto& [key, replaced] : bundle.entries) budget.release(replaced.size());
        bundle.entries = std::move(part.entries);
        bundle.arenas.push_back(std::move(part.arena));
    }
}

}  // namespace

ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options) {
    MemoryBudget budget = MemoryBudget::for_this_process();
    return read_input_bundle(options, budget);
}

ToolResult<InputBundle> read_input_bundle(const PakSliceOptions& options, MemoryBudget& budget) {
    if (!options.input && !names_any_dat(options)) {
        return std::unexpected(
            ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
    }
    InputBundle bundle;
    const std::vector<InputFile> inputs = inputs_of(options, bundle.source);
    auto parts = read_parts(inputs, budget, READER_THREADS);
    // A failure is reported as reading the inputs one after another meets it
    // first, which the threads may not have: read them again that way.
    if (!parts) parts = read_parts(inputs, budget, 1);
    if (!parts) return std::unexpected(std::move(parts.error()));
    lay_over(*parts, bundle, budget);
    return bundle;
}

}  // namespace pak::tools

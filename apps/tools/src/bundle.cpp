#include "bundle.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/try.hpp"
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

// Reads the files `file_ids` through `fetch` under `label`, their bytes into
// the part's arena.
template <class Fetch>
ToolResult<void> read_dat_files(const dat::DatDatabase& database, std::span<const std::uint32_t> file_ids,
                                Fetch&& fetch, std::string_view label, const std::filesystem::path& path,
                                InputPart& part, MemoryBudget& budget) {
    const auto room = [&part](std::size_t size) { return part.arena.allocate(size); };
    for (const std::uint32_t file_id : file_ids) {
        const std::uint64_t size = fetch_size(database.directory().at(file_id));
        if (!budget.reserve(size)) return std::unexpected(over_budget(label, file_id, path, size, budget));
        auto content = fetch(file_id, room);
        if (!content) return std::unexpected(read_failure(label, file_id, content.error()));
        // A compressed file's room was its most; the rest serves the next file.
        part.arena.keep_front(*content, content->size());
        insert_reserved(part.entries, BundleKey{std::string(label), file_id}, EntryBytes::view(*content), size,
                        budget);
    }
    return {};
}

// Reads every file of one DAT file under `label`; the file is closed when
// this returns.
ToolResult<void> read_dat(const std::filesystem::path& path, std::string_view label, std::uint32_t& iteration,
                          InputPart& part, MemoryBudget& budget) {
    auto database = dat::DatDatabase::create(path);
    if (!database) return std::unexpected(ToolError::dat_open(path, database.error().display()));
    iteration = database->header().master_map_id;
    // Offset order reads the file front to back; the order only decides which
    // failing file is reported first.
    const auto fetch = [&](std::uint32_t file_id, const dat::DatDatabase::ByteRoom& room) {
        return database->read_file_into(file_id, room);
    };
    return read_dat_files(*database, database->file_ids_by_offset(), fetch, label, path, part, budget);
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

// Reads the inputs one after another, each into its own part.
ToolResult<std::vector<InputPart>> read_in_order(const std::vector<InputFile>& inputs, MemoryBudget& budget) {
    std::vector<InputPart> parts(inputs.size());
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        PAK_TRY(read_input(inputs[index], parts[index], budget));
    }
    return parts;
}

// A run of one input's files read on its own: the whole archive, or a slice
// of a DAT file's files in offset order, fetched by a reader of its own.
struct Slice {
    std::size_t input;
    std::span<const std::uint32_t> file_ids;
    std::optional<dat::DatDatabase::Reader> reader;
    InputPart part;
};

// Whether the slices of each DAT file reached no block in common, as one
// reader fetching all of them would have checked.
bool chains_stay_apart(const std::vector<Slice>& slices,
                       const std::vector<std::optional<dat::DatDatabase>>& databases) {
    for (std::size_t input = 0; input < databases.size(); ++input) {
        if (!databases[input]) continue;
        std::vector<const dat::DatDatabase::Reader*> readers;
        for (const Slice& slice : slices) {
            if (slice.input == input) readers.push_back(&*slice.reader);
        }
        if (databases[input]->readers_share_blocks(readers)) return false;
    }
    return true;
}

// Every DAT file is read in this many slices (fewer when it has fewer
// files), so that both threads stay busy to the end however the inputs'
// sizes differ. A fixed number, because each slice's reader keeps a bitmap
// of the file's blocks as long as the file itself asks for.
constexpr std::size_t SLICES_PER_DAT = 8;

// Reads the inputs on READER_THREADS threads: the DAT files are opened side
// by side, then read in slices. Nothing when anything fails: which failure
// reading the inputs in order meets first, and the budget's figures at that
// moment, only reading them in order can tell.
std::optional<std::vector<InputPart>> read_side_by_side(const std::vector<InputFile>& inputs,
                                                        MemoryBudget& budget) {
    std::vector<std::optional<dat::DatDatabase>> databases(inputs.size());
    auto opened = run_in_order(
        inputs.size(),
        [&](std::size_t index) -> ToolResult<void> {
            if (inputs[index].label == nullptr) return {};
            auto database = dat::DatDatabase::create(*inputs[index].path);
            // Only that something failed matters here.
            if (!database) return std::unexpected(ToolError::dat_open(*inputs[index].path, ""));
            *inputs[index].iteration = database->header().master_map_id;
            databases[index].emplace(std::move(*database));
            return {};
        },
        READER_THREADS);
    if (!opened) return std::nullopt;

    std::vector<std::vector<std::uint32_t>> orders(inputs.size());
    std::vector<Slice> slices;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        if (!databases[index]) {
            slices.push_back(Slice{index, {}, std::nullopt, {}});
            continue;
        }
        orders[index] = databases[index]->file_ids_by_offset();
        const std::span<const std::uint32_t> ids = orders[index];
        const std::size_t slice_files = std::max<std::size_t>(1, (ids.size() + SLICES_PER_DAT - 1) / SLICES_PER_DAT);
        for (std::size_t first = 0; first < ids.size(); first += slice_files) {
            const auto slice_ids = ids.subspan(first, std::min(slice_files, ids.size() - first));
            slices.push_back(Slice{index, slice_ids, databases[index]->reader(slice_ids.size()), {}});
        }
    }

    const std::uint64_t held_before = budget.held();
    auto read = run_in_order(
        slices.size(),
        [&](std::size_t n) -> ToolResult<void> {
            Slice& slice = slices[n];
            const InputFile& input = inputs[slice.input];
            if (!slice.reader) return read_archive(*input.path, slice.part, budget);
            const auto fetch = [&](std::uint32_t file_id, const dat::DatDatabase::ByteRoom& room) {
                return slice.reader->read_file_into(file_id, room);
            };
            return read_dat_files(*databases[slice.input], slice.file_ids, fetch, input.label, *input.path,
                                  slice.part, budget);
        },
        READER_THREADS);
    if (read && !chains_stay_apart(slices, databases)) read = std::unexpected(ToolError::validation(""));
    if (!read) {
        slices.clear();
        budget.release(budget.held() - held_before);
        return std::nullopt;
    }
    std::vector<InputPart> parts;
    parts.reserve(slices.size());
    for (Slice& slice : slices) parts.push_back(std::move(slice.part));
    return parts;
}

// Lays the parts over each other in input order, moving their entries (the
// map nodes themselves) and arenas into the bundle.
void lay_over(std::vector<InputPart>& parts, InputBundle& bundle, MemoryBudget& budget) {
    for (InputPart& part : parts) {
        // Every key new to the bundle moves in; those it has already stay
        // behind in the part, and their bytes replace the bundle's.
        bundle.entries.merge(part.entries);
        for (auto& [key, bytes] : part.entries) {
            EntryBytes& replaced = bundle.entries.at(key);
            budget.release(replaced.size());
            replaced = std::move(bytes);
        }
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
    std::optional<std::vector<InputPart>> parts = read_side_by_side(inputs, budget);
    if (!parts) {
        // Something failed: read again in order, to report the failure that
        // reading in order meets first, as it meets it.
        PAK_TRY_ASSIGN(parts, read_in_order(inputs, budget));
    }
    lay_over(*parts, bundle, budget);
    return bundle;
}

}  // namespace pak::tools

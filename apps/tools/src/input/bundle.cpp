#include "input/bundle.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <queue>
#include <variant>

#include "common/quoted.hpp"
#include "common/try.hpp"
#include "dat/archive.hpp"
#include "common/file_io.hpp"
#include "run/interrupt.hpp"
#include "run/threads.hpp"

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

// The bytes decoding an archive record's stored bytes allocates: what its
// frames decompress to, or the stored bytes themselves when it is stored as is.
std::uint64_t decoded_size(const dat::TmaEntry& entry, std::span<const std::uint8_t> stored) {
    if ((entry.flags & dat::TMA_FLAG_COMPRESSED) == 0) return stored.size();
    return dat::TmaReader::decompression_room(stored, entry.size);
}

bool names_any_dat(const InputFiles& files) {
    return files.eor_portal || files.eor_cell || files.eor_local;
}

// Adds content fetched under a reservation of `reserved` bytes; what it does
// not use goes back to the budget, and so do the bytes of an entry it replaces.
EntryBytes& insert_reserved(BundleEntries& entries, BundleKey key, EntryBytes content, std::uint64_t reserved,
                            MemoryBudget& budget) {
    budget.release(reserved - std::min<std::uint64_t>(reserved, content.size()));
    auto [position, inserted] = entries.try_emplace(std::move(key));
    if (!inserted) budget.release(position->second.size());
    position->second = std::move(content);
    return position->second;
}

// One input file of a run, and what reading it alone gives: its entries, the
// arena their bytes are kept in, and a DAT file's iteration number.
struct InputFile {
    const std::filesystem::path* path;
    const char* label;  // a DAT file's namespace; none for the archive
    std::uint32_t* iteration;
    InputRole role;
};

struct InputPart {
    BundleEntries entries;
    EntryArena arena;
    InputRole role = InputRole::Archive;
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
        // The stored bytes lie inside the file, so they are read before the
        // budget is asked: what a record claims beyond what the file holds is
        // the reader's error to report, not a want of memory.
        auto stored = reader->read_stored_bytes(*found);
        if (!stored) return std::unexpected(read_failure(label, entry->file_id, stored.error()));
        const std::uint64_t size = decoded_size(*found, *stored);
        if (!budget.reserve(size)) return std::unexpected(over_budget(label, entry->file_id, path, size, budget));
        auto content = dat::TmaReader::decode_stored_bytes(*found, std::move(*stored));
        if (!content) {
            budget.release(size);
            return std::unexpected(read_failure(label, entry->file_id, content.error()));
        }
        insert_reserved(part.entries, BundleKey{std::string(label), entry->file_id}, std::move(*content), size,
                        budget);
    }
    return {};
}

// Reads the files at `file_indices` of the directory through `fetch` under
// `label`, their bytes into the part's arena; with `check`, compared with
// the output as they come.
template <class Fetch>
ToolResult<void> read_dat_files(const dat::DatDatabase& database, std::span<const std::uint32_t> file_indices,
                                Fetch&& fetch, std::string_view label, const std::filesystem::path& path,
                                InputPart& part, MemoryBudget& budget, const ReadAgainstOutput* check = nullptr) {
    // The room is asked for once the file's chain has been followed, so a
    // size the file cannot hold fails as the reader reports it; only room
    // that would really be allocated is weighed against the budget.
    std::uint64_t reserved = 0;
    bool refused = false;
    const auto room = [&](std::size_t size) -> std::span<std::uint8_t> {
        if (!budget.reserve(size)) {
            refused = true;
            reserved = size;
            return {};
        }
        reserved = size;
        return part.arena.allocate(size);
    };
    std::optional<ReadAgainstOutputBatch> batch;
    if (check != nullptr) batch.emplace(*check, part.arena);
    for (const std::uint32_t index : file_indices) {
        const std::uint32_t file_id = database.directory()[index].id;
        reserved = 0;
        auto content = fetch(index, room);
        if (refused) return std::unexpected(over_budget(label, file_id, path, reserved, budget));
        if (!content) return std::unexpected(read_failure(label, file_id, content.error()));
        const std::uint64_t size = reserved;
        // A compressed file's room was its most; the rest serves the next file.
        part.arena.keep_front(*content, content->size());
        EntryBytes& entry = insert_reserved(part.entries, BundleKey{std::string(label), file_id},
                                            EntryBytes::view(*content), size, budget);
        if (batch) batch->add(label, file_id, entry);
    }
    if (batch) batch->finish();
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
    const auto fetch = [&](std::uint32_t index, const dat::DatDatabase::ByteRoom& room) {
        return database->read_file_into(database->directory()[index].id, room);
    };
    return read_dat_files(*database, database->file_indices_by_offset(), fetch, label, path, part, budget);
}

ToolResult<void> read_input(const InputFile& input, InputPart& part, MemoryBudget& budget) {
    if (input.label == nullptr) return read_archive(*input.path, part, budget);
    return read_dat(*input.path, input.label, *input.iteration, part, budget);
}

// The inputs in the order they are laid over each other: the archive, then
// the DAT files, whose entries replace the archive's of the same key.
std::vector<InputFile> inputs_of(const InputFiles& files, manifest::ManifestSource& source) {
    std::vector<InputFile> inputs;
    if (files.input) inputs.push_back({&*files.input, nullptr, nullptr, InputRole::Archive});
    const struct {
        const std::optional<std::filesystem::path>& path;
        const char* label;
        std::uint32_t& iteration;
        InputRole role;
    } dats[] = {
        {files.eor_portal, PORTAL_NAMESPACE, source.portal_dat_iteration, InputRole::Portal},
        {files.eor_cell, CELL_NAMESPACE, source.cell_dat_iteration, InputRole::Cell},
        {files.eor_local, LOCAL_NAMESPACE, source.local_dat_iteration, InputRole::Local},
    };
    for (const auto& dat : dats) {
        if (dat.path) inputs.push_back({&*dat.path, dat.label, &dat.iteration, dat.role});
    }
    return inputs;
}

// Reads the inputs one after another, each into its own part.
ToolResult<std::vector<InputPart>> read_in_order(const std::vector<InputFile>& inputs, MemoryBudget& budget) {
    std::vector<InputPart> parts(inputs.size());
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        parts[index].role = inputs[index].role;
        PAK_TRY(read_input(inputs[index], parts[index], budget));
    }
    return parts;
}

// A DAT file that one thread opens while the threads that read its slices
// wait for it.
class OpeningDat {
public:
    // Opens the file, reads its directory and orders its files; whatever
    // happens, the threads waiting for it are let go.
    void open(const InputFile& input) {
        const Settle settle(*this);
        auto database = dat::DatDatabase::create(*input.path);
        if (!database) {
            failure_ = ToolError::dat_open(*input.path, database.error().display());
            return;
        }
        *input.iteration = database->header().master_map_id;
        order_ = database->file_indices_by_offset();
        database_.emplace(std::move(*database));
    }

    // The open database once open() has ended; none when opening failed.
    const dat::DatDatabase* wait() {
        std::unique_lock lock(mutex_);
        settled_changed_.wait(lock, [this] { return settled_; });
        return database();
    }

    // The n-th of `count` runs of the files in offset order, as even as can be.
    std::span<const std::uint32_t> slice(std::size_t n, std::size_t count) const {
        const std::size_t files = order_.size();
        return std::span(order_).subspan(files * n / count, files * (n + 1) / count - files * n / count);
    }

    const dat::DatDatabase* database() const { return database_ ? &*database_ : nullptr; }

    // Why opening failed, once open() has ended without a database (an open()
    // that threw has none: its exception reaches the caller).
    ToolError failure() const { return failure_.value_or(ToolError::interrupted()); }

private:
    struct Settle {
        explicit Settle(OpeningDat& dat) : dat(dat) {}
        ~Settle() {
            {
                const std::lock_guard lock(dat.mutex_);
                dat.settled_ = true;
            }
            dat.settled_changed_.notify_all();
        }
        OpeningDat& dat;
    };

    std::optional<ToolError> failure_;
    std::mutex mutex_;
    std::condition_variable settled_changed_;
    bool settled_ = false;
    std::optional<dat::DatDatabase> database_;
    std::vector<std::uint32_t> order_;
};

// A run of one input's files read on its own: the whole archive, or the
// n-th slice of a DAT file's files in offset order, fetched by a reader of
// its own.
struct Slice {
    std::size_t input;
    std::size_t number;
    std::optional<dat::DatDatabase::Reader> reader;
    InputPart part;
};

// Whether the slices of each DAT file reached no block in common, as one
// reader fetching all of them would have checked.
bool chains_stay_apart(const std::vector<Slice>& slices, const std::vector<OpeningDat>& dats) {
    for (std::size_t input = 0; input < dats.size(); ++input) {
        const dat::DatDatabase* database = dats[input].database();
        if (database == nullptr) continue;
        std::vector<const dat::DatDatabase::Reader*> readers;
        for (const Slice& slice : slices) {
            if (slice.input == input && slice.reader) readers.push_back(&*slice.reader);
        }
        if (database->readers_share_blocks(readers)) return false;
    }
    return true;
}

// Every DAT file is read in this many slices (some empty when it has fewer
// files), so that both threads stay busy to the end however the inputs'
// sizes differ. A fixed number, because each slice's reader keeps a bitmap
// of the file's blocks as long as the file itself asks for.
constexpr std::size_t SLICES_PER_DAT = 8;

// What one thread does next: open a DAT file, or read a slice.
struct ReadTask {
    bool opens;
    std::size_t index;  // of the input it opens, or of the slice it reads
};

std::uint64_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The DAT files are opened largest first; the slices are read smallest input
// first. So while one thread opens the largest file, the other reads the
// smaller ones, and the largest file's slices, read last, keep both busy to
// the end. Every opening comes before every slice, so a slice only ever
// waits for a file another thread is opening.
std::vector<ReadTask> plan_reading(const std::vector<InputFile>& inputs, const std::vector<Slice>& slices) {
    std::vector<std::size_t> by_size(inputs.size());
    std::vector<std::uint64_t> sizes(inputs.size());
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        by_size[index] = index;
        sizes[index] = size_of(*inputs[index].path);
    }
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::vector<ReadTask> tasks;
    for (auto input = by_size.rbegin(); input != by_size.rend(); ++input) {
        if (inputs[*input].label != nullptr) tasks.push_back(ReadTask{true, *input});
    }
    for (const std::size_t input : by_size) {
        for (std::size_t n = 0; n < slices.size(); ++n) {
            if (slices[n].input == input) tasks.push_back(ReadTask{false, n});
        }
    }
    return tasks;
}

// What reading side by side gives where something failed or the slices of
// one file shared blocks: which failure reading the inputs in order meets
// first, and the budget's figures at that moment, only reading them in order
// can tell, so the caller does that instead.
struct ReadInOrderInstead {};

// Reads the inputs on `threads` threads: the DAT files are opened side
// by side with the reading of the others, then read in slices.
std::variant<std::vector<InputPart>, ReadInOrderInstead> read_side_by_side(const std::vector<InputFile>& inputs,
                                                                           MemoryBudget& budget,
                                                                           const ReadAgainstOutput* check,
                                                                           unsigned threads) {
    std::vector<OpeningDat> dats(inputs.size());
    std::vector<Slice> slices;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const std::size_t count = inputs[index].label == nullptr ? 1 : SLICES_PER_DAT;
        for (std::size_t n = 0; n < count; ++n) slices.push_back(Slice{index, n, std::nullopt, {}});
    }
    const std::vector<ReadTask> tasks = plan_reading(inputs, slices);

    const auto read_slice = [&](Slice& slice) -> ToolResult<void> {
        const InputFile& input = inputs[slice.input];
        if (input.label == nullptr) return read_archive(*input.path, slice.part, budget);
        const dat::DatDatabase* database = dats[slice.input].wait();
        if (database == nullptr) return std::unexpected(dats[slice.input].failure());
        const auto file_indices = dats[slice.input].slice(slice.number, SLICES_PER_DAT);
        auto& reader = slice.reader.emplace(database->reader());
        const auto fetch = [&](std::uint32_t index, const dat::DatDatabase::ByteRoom& room) {
            return reader.read_file_at(index, room);
        };
        auto read =
            read_dat_files(*database, file_indices, fetch, input.label, *input.path, slice.part, budget, check);
        reader.release_mapped_pages();
        return read;
    };

    const std::uint64_t held_before = budget.held();
    auto read = run_in_order(
        tasks.size(),
        [&](std::size_t n) -> ToolResult<void> {
            if (!tasks[n].opens) return read_slice(slices[tasks[n].index]);
            OpeningDat& dat = dats[tasks[n].index];
            dat.open(inputs[tasks[n].index]);
            if (dat.database() == nullptr) return std::unexpected(dat.failure());
            return {};
        },
        threads);
    // The failure itself is left for the reading in order to meet again.
    if (!read || !chains_stay_apart(slices, dats)) {
        slices.clear();
        budget.release(budget.held() - held_before);
        return ReadInOrderInstead{};
    }
    std::vector<InputPart> parts;
    parts.reserve(slices.size());
    for (Slice& slice : slices) {
        slice.part.role = inputs[slice.input].role;
        parts.push_back(std::move(slice.part));
    }
    return parts;
}

// Lays the parts over each other in input order into the bundle's empty
// map, moving their entries (the map nodes themselves) and arenas into it.
// Each part's map is in key order already, so one merging pass over all of
// them appends every node at the map's end, never searching it.
void lay_over(std::vector<InputPart>& parts, InputBundle& bundle, MemoryBudget& budget) {
    struct Head {
        BundleEntries::iterator entry;
        std::size_t part;
    };
    // The heap's top is the smallest key, and of equal keys the earliest
    // part's, so that a later part's entry replaces it.
    const auto comes_after = [](const Head& a, const Head& b) {
        if (const auto order = a.entry->first <=> b.entry->first; order != 0) return order > 0;
        return a.part > b.part;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(comes_after)> heads(comes_after);
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (!parts[part].entries.empty()) heads.push(Head{parts[part].entries.begin(), part});
    }
    BundleEntries& entries = bundle.entries;
    while (!heads.empty()) {
        Head head = heads.top();
        heads.pop();
        BundleEntries& source = parts[head.part].entries;
        const auto next = std::next(head.entry);
        if (!entries.empty() && std::prev(entries.end())->first == head.entry->first) {
            EntryBytes& replaced = std::prev(entries.end())->second;
            budget.release(replaced.size());
            replaced = std::move(head.entry->second);
        } else {
            entries.insert(entries.end(), source.extract(head.entry));
        }
        if (next != source.end()) heads.push(Head{next, head.part});
    }
    for (InputPart& part : parts) bundle.arenas.push_back(std::move(part.arena));
}

// Shows the plan what was read, then adds the parts of the inputs it knows,
// each in its place among the inputs.
std::vector<InputPart> with_known_inputs(const std::vector<InputFile>& inputs, std::vector<InputPart> read,
                                         InputPlan& plan) {
    std::vector<InputPart> parts;
    parts.reserve(read.size() + inputs.size());
    std::size_t next_read = 0;
    for (const InputFile& input : inputs) {
        if (plan.known(input.role)) {
            InputPart& part = parts.emplace_back();
            part.role = input.role;
            std::uint32_t unused_iteration = 0;
            plan.fill(input.role, part.entries, input.iteration != nullptr ? *input.iteration : unused_iteration);
            continue;
        }
        std::vector<BundleEntries*> maps;
        for (; next_read < read.size() && read[next_read].role == input.role; ++next_read) {
            // Room was reserved for every part: the map stays where it is put.
            maps.push_back(&parts.emplace_back(std::move(read[next_read])).entries);
        }
        plan.read(input.role, maps, input.iteration != nullptr ? *input.iteration : 0);
    }
    return parts;
}

}  // namespace

ToolResult<InputBundle> read_input_bundle(const InputFiles& files, const ReadAgainstOutput* check,
                                          InputPlan* plan) {
    MemoryBudget budget = MemoryBudget::for_this_process();
    return read_input_bundle(files, budget, check, plan);
}

ToolResult<InputBundle> read_input_bundle(const InputFiles& files, MemoryBudget& budget,
                                          const ReadAgainstOutput* check, InputPlan* plan) {
    if (!files.input && !names_any_dat(files)) {
        return std::unexpected(
            ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
    }
    InputBundle bundle;
    const std::vector<InputFile> inputs = inputs_of(files, bundle.source);
    std::vector<InputFile> to_read;
    for (const InputFile& input : inputs) {
        if (plan == nullptr || !plan->known(input.role)) to_read.push_back(input);
    }
    auto side_by_side = read_side_by_side(to_read, budget, check, files.reader_threads);
    std::vector<InputPart> parts;
    if (auto* read = std::get_if<std::vector<InputPart>>(&side_by_side)) {
        parts = std::move(*read);
    } else {
        if (interrupt_signal() != 0) return std::unexpected(ToolError::interrupted());
        // Read again in order, to report the failure that reading in order
        // meets first, as it meets it.
        PAK_TRY_ASSIGN(parts, read_in_order(to_read, budget));
    }
    if (plan != nullptr) parts = with_known_inputs(inputs, std::move(parts), *plan);
    lay_over(parts, bundle, budget);
    return bundle;
}

}  // namespace pak::tools

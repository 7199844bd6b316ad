// pak-baseline: the least work any slicer of a world has to do, as the
// yardstick of bench/scale.sh. It does exactly the unavoidable work of a
// schema-2 bake, in the layout pak-slice writes into shards/, and nothing
// else (no boot pack, no catalogs, no manifest), in four phases:
//
//   reading      open the DAT files and the archive through the project's
//                readers and put every entry's bytes into one arena of a few
//                large chunks, a DAT file's chains copied (or decompressed)
//                straight into it (archive entries a DAT file replaces skipped);
//   hashing      SHA-256 of every entry, its first 16 bytes kept;
//   shard files  each distinct content once, as shards/<2 hex>/<32 hex>.bin;
//   links        one link per entry, shards/<namespace slug>/0x<8 HEX>.bin
//                -> ../<2 hex>/<32 hex>.bin, after every shard file.
//
// With --threads N every phase is shared by N threads: each reads a range of
// every input (by stored bytes for a DAT file, opened once and read through a
// reader per thread); each hashes a range of the entries; each writes the
// distinct contents of a range of digest prefixes (so each prefix directory
// has one owner); each makes the links of whole link directories.
// The output tree is the same whatever N is.
//
// With --link-chain it reads and hashes as usual, then makes only the links
// of the namespace with the most entries, on one thread (phase "link
// chain"): the one chain of work a bake cannot share between cores, as the
// kernel creates the entries of one directory one at a time.
//
// Prints one line per phase and a summary line on standard output; a failure
// ends the run with one line on standard error and status 1.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dat/archive.hpp"
#include "dat/database.hpp"

namespace {

using Digest = std::array<std::uint8_t, 16>;
template <class T = void>
using Result = std::expected<T, std::string>;
using Clock = std::chrono::steady_clock;

constexpr unsigned MAX_THREADS = 64;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

// `verb` and `name` are plain views so that nothing runs between the failing
// call and the read of errno.
std::unexpected<std::string> os_failure(std::string_view verb, std::string_view name) {
    const int error = errno;
    return std::unexpected(fmt::format("{} {}: {}", verb, name, std::system_category().message(error)));
}

template <class T>
Result<T> checked(pak::dat::DatResult<T> result, std::string_view what) {
    if (!result) return std::unexpected(fmt::format("{}: {}", what, result.error().display()));
    return std::move(*result);
}

// [begin, end) of the `part`-th of `parts` near-equal slices of `count` items.
std::pair<std::size_t, std::size_t> slice_of(std::size_t count, unsigned parts, unsigned part) {
    return {count * part / parts, count * (part + 1) / parts};
}

// Runs work(0) .. work(threads - 1), work(0) on this thread and each other on
// a thread of its own, and returns the failure of the lowest-numbered share
// that failed. `stop` is raised at the first failure, so the other shares can
// give up early. Nothing escapes a thread: an exception (out of memory) is a
// failure like any other.
class Team {
public:
    explicit Team(unsigned threads) : threads_(threads) {}

    unsigned size() const { return threads_; }
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    template <class Work>
    Result<> run(Work&& work) {
        std::vector<Result<>> results(threads_);
        auto guarded = [&](unsigned share) {
            try {
                results[share] = work(share);
            } catch (const std::exception& error) {
                results[share] = std::unexpected(std::string(error.what()));
            }
            if (!results[share]) stop_.store(true, std::memory_order_relaxed);
        };
        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(threads_ - 1);
            for (unsigned share = 1; share < threads_; ++share) helpers.emplace_back(guarded, share);
        } catch (const std::exception& error) {
            stop_.store(true, std::memory_order_relaxed);
            helpers.clear();  // joins
            return std::unexpected(fmt::format("start a thread: {}", error.what()));
        }
        guarded(0);
        helpers.clear();  // joins
        for (Result<>& result : results) {
            if (!result) return result;
        }
        return {};
    }

private:
    unsigned threads_;
    std::atomic<bool> stop_{false};
};

// Bytes of entries, copied into chunks of at least 64 MiB: a few large
// allocations instead of one per entry. Stored bytes never move. Chunks are
// backed by huge pages where the system allows, which saves a page fault per
// 4 KiB filled.
class Arena {
public:
    // Room for `size` bytes at the free end; `keep` then claims its front.
    std::span<std::uint8_t> room(std::size_t size) {
        if (size > room_) {
            const std::size_t length = (std::max(CHUNK_SIZE, size) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            void* chunk = std::aligned_alloc(HUGE_PAGE, length);
            if (chunk == nullptr) throw std::bad_alloc();
            chunks_.emplace_back(static_cast<std::uint8_t*>(chunk));
            madvise(chunk, length, MADV_HUGEPAGE);  // a hint: refused, the chunk still works
            next_ = chunks_.back().get();
            room_ = length;
        }
        return {next_, size};
    }

    // Claims the first `size` bytes of the room given last; the rest serves
    // the next entry.
    void keep(std::size_t size) {
        next_ += size;
        room_ -= size;
    }

    const std::uint8_t* store(std::span<const std::uint8_t> bytes) {
        const auto into = room(bytes.size());
        if (!bytes.empty()) std::memcpy(into.data(), bytes.data(), bytes.size());
        keep(bytes.size());
        return into.data();
    }

private:
    static constexpr std::size_t CHUNK_SIZE = std::size_t{64} << 20;
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    struct Free {
        void operator()(std::uint8_t* chunk) const { std::free(chunk); }
    };
    std::vector<std::unique_ptr<std::uint8_t, Free>> chunks_;
    std::uint8_t* next_ = nullptr;
    std::size_t room_ = 0;
};

struct Entry {
    const std::uint8_t* bytes;  // in an arena
    std::uint64_t size;
    std::uint32_t label;  // index into Labels
    std::uint32_t file_id;
    Digest digest{};  // set by the hashing phase
};

// The namespace labels met while reading, shared by the reader threads; an
// entry keeps its label's index. Read without the lock once reading is over.
class Labels {
public:
    std::uint32_t index(std::string_view label) {
        const std::lock_guard lock(mutex_);
        const auto [position, inserted] =
            indices_.try_emplace(std::string(label), static_cast<std::uint32_t>(labels_.size()));
        if (inserted) labels_.emplace_back(label);
        return position->second;
    }
    const std::vector<std::string>& all() const { return labels_; }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint32_t> indices_;
    std::vector<std::string> labels_;
};

struct DatInput {
    std::string label;
    std::string path;
    pak::dat::DatDatabase database;  // opened once, read through a reader of each share
    std::vector<std::uint32_t> file_indices;  // by offset, so a range reads the file front to back
    std::vector<std::size_t> cuts;  // share s reads file_indices[cuts[s], cuts[s + 1])
};

struct ArchiveInput {
    std::string path;
    pak::dat::TmaReader reader;  // read through by share 0; the others open their own
};

struct Inputs {
    std::optional<ArchiveInput> archive;
    std::vector<DatInput> dats;
};

// Cut points of a DAT file's ids into ranges of about equal stored bytes: a
// file's large records (textures, say) lie together, so equal counts would
// give one thread most of the bytes.
std::vector<std::size_t> cut_by_stored_bytes(const DatInput& dat, unsigned parts) {
    std::vector<std::size_t> cuts{0};
    if (parts > 1) {
        const auto& directory = dat.database.directory();
        std::vector<std::uint64_t> running(dat.file_indices.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < dat.file_indices.size(); ++i) {
            total += directory[dat.file_indices[i]].size;
            running[i] = total;
        }
        for (unsigned part = 1; part < parts; ++part) {
            const double goal = static_cast<double>(total) * part / parts;
            const auto at = std::lower_bound(running.begin(), running.end(), goal,
                                             [](std::uint64_t sum, double limit) { return sum < limit; });
            cuts.push_back(std::max(cuts.back(), static_cast<std::size_t>(at - running.begin())));
        }
    }
    cuts.push_back(dat.file_indices.size());
    return cuts;
}

Result<Inputs> open_inputs(const std::string& archive_path, const std::map<std::string, std::string>& dat_paths,
                           unsigned threads) {
    Inputs inputs;
    for (const auto& [label, path] : dat_paths) {
        if (path.empty()) continue;
        auto database = checked(pak::dat::DatDatabase::create(path), path);
        if (!database) return std::unexpected(database.error());
        DatInput dat{label, path, std::move(*database), {}, {}};
        dat.file_indices = dat.database.file_indices_by_offset();
        dat.cuts = cut_by_stored_bytes(dat, threads);
        inputs.dats.push_back(std::move(dat));
    }
    if (!archive_path.empty()) {
        auto reader = checked(pak::dat::TmaReader::open(archive_path), archive_path);
        if (!reader) return std::unexpected(reader.error());
        inputs.archive.emplace(ArchiveInput{archive_path, std::move(*reader)});
    }
    return inputs;
}

// What one reader thread fetched.
struct Share {
    Arena arena;
    std::vector<Entry> entries;
};

// Formatted only on failure: the text costs an allocation per entry.
std::string read_failure(std::string_view label, std::uint32_t file_id, const pak::dat::DatError& error) {
    return fmt::format("read {}/{:#x}: {}", label, file_id, error.display());
}

bool replaced_by_dat(const Inputs& inputs, std::string_view label, std::uint32_t file_id) {
    return std::any_of(inputs.dats.begin(), inputs.dats.end(), [&](const DatInput& dat) {
        return dat.label == label && dat.database.directory().find(file_id) != nullptr;
    });
}

Result<> read_archive_share(const Inputs& inputs, unsigned share, Team& team, Labels& labels, Share& into) {
    const ArchiveInput& archive = *inputs.archive;
    std::optional<pak::dat::TmaReader> own;
    if (share != 0) {
        auto opened = checked(pak::dat::TmaReader::open(archive.path), archive.path);
        if (!opened) return std::unexpected(opened.error());
        own.emplace(std::move(*opened));
    }
    const pak::dat::TmaReader& reader = own ? *own : archive.reader;
    const auto [begin, end] = slice_of(reader.entry_count(), team.size(), share);
    // The label of the previous entry: an archive lists its namespaces in runs.
    std::string label;
    std::optional<std::uint32_t> label_index;
    for (std::size_t index = begin; index < end && !team.stopped(); ++index) {
        const auto entry = checked(reader.read_entry_at(static_cast<std::uint32_t>(index)), "TMA entry");
        if (!entry) return std::unexpected(entry.error());
        if (entry->flags & pak::dat::TMA_FLAG_SKIP_IMPORT) continue;
        const auto namespace_id = checked(entry->namespace_id(), "TMA namespace");
        if (!namespace_id) return std::unexpected(namespace_id.error());
        if (!label_index || namespace_id->as_str() != label) {
            label = namespace_id->as_str();
            label_index = labels.index(label);
        }
        if (replaced_by_dat(inputs, label, entry->file_id)) continue;
        const auto bytes = reader.read_entry_data(*entry);
        if (!bytes) return std::unexpected(read_failure(label, entry->file_id, bytes.error()));
        into.entries.push_back({into.arena.store(*bytes), bytes->size(), *label_index, entry->file_id});
    }
    return {};
}

using DatReader = pak::dat::DatDatabase::Reader;

// `reader`: made here, and kept by the caller until every share is done.
Result<> read_dat_share(const DatInput& dat, unsigned share, const Team& team, Labels& labels, Share& into,
                        std::optional<DatReader>& reader) {
    const std::size_t begin = dat.cuts[share];
    const std::size_t end = dat.cuts[share + 1];
    // Only a label with entries gets a link directory.
    if (begin == end) return {};
    reader.emplace(dat.database.reader());
    const std::uint32_t label_index = labels.index(dat.label);
    // The chain is copied (or decompressed) straight into the arena.
    const auto room = [&into](std::size_t size) { return into.arena.room(size); };
    for (std::size_t i = begin; i < end && !team.stopped(); ++i) {
        const std::uint32_t file_id = dat.database.directory()[dat.file_indices[i]].id;
        const auto bytes = reader->read_file_at(dat.file_indices[i], room);
        if (!bytes) return std::unexpected(read_failure(dat.label, file_id, bytes.error()));
        into.arena.keep(bytes->size());
        into.entries.push_back({bytes->data(), bytes->size(), label_index, file_id});
    }
    return {};
}

// Each reader checks its own chains; whether chains of different readers
// meet is the one check reading on one thread makes that the shares cannot.
Result<> check_shared_blocks(const DatInput& dat, const std::vector<std::optional<DatReader>>& readers) {
    std::vector<const DatReader*> used;
    for (const auto& reader : readers) {
        if (reader) used.push_back(&*reader);
    }
    if (used.size() > 1 && dat.database.readers_share_blocks(used)) {
        return std::unexpected(fmt::format("{}: chains of different files share blocks", dat.path));
    }
    return {};
}

// The number of entries a share will read at most, so that its list is
// allocated once; an archive's count is capped by what its file can hold.
std::size_t share_capacity(const Inputs& inputs, unsigned threads, unsigned share) {
    std::size_t capacity = 0;
    if (inputs.archive) {
        const auto& reader = inputs.archive->reader;
        const std::uint64_t possible = std::min<std::uint64_t>(reader.entry_count(),
                                                               reader.file_length() / pak::dat::TmaEntry::SIZE);
        const auto [begin, end] = slice_of(possible, threads, share);
        capacity += end - begin;
    }
    for (const DatInput& dat : inputs.dats) capacity += dat.cuts[share + 1] - dat.cuts[share];
    return capacity;
}

// Every entry of the inputs, the bytes in the arenas of `shares`.
Result<std::vector<Entry>> read_entries(const Inputs& inputs, Team& team, Labels& labels,
                                        std::vector<Share>& shares) {
    shares.resize(team.size());
    // readers[d][s]: share s's reader of DAT file d.
    std::vector<std::vector<std::optional<DatReader>>> readers(inputs.dats.size());
    for (auto& of_dat : readers) of_dat.resize(team.size());
    auto read = team.run([&](unsigned share) -> Result<> {
        Share& into = shares[share];
        into.entries.reserve(share_capacity(inputs, team.size(), share));
        if (inputs.archive) {
            if (auto done = read_archive_share(inputs, share, team, labels, into); !done) return done;
        }
        for (std::size_t dat = 0; dat < inputs.dats.size(); ++dat) {
            auto done = read_dat_share(inputs.dats[dat], share, team, labels, into, readers[dat][share]);
            if (!done) return done;
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    for (std::size_t dat = 0; dat < inputs.dats.size(); ++dat) {
        if (auto checked = check_shared_blocks(inputs.dats[dat], readers[dat]); !checked) {
            return std::unexpected(checked.error());
        }
    }
    std::size_t count = 0;
    for (const Share& share : shares) count += share.entries.size();
    std::vector<Entry> entries;
    entries.reserve(count);
    for (Share& share : shares) {
        entries.insert(entries.end(), share.entries.begin(), share.entries.end());
        share.entries = {};
    }
    return entries;
}

// One fetched SHA-256 and one reused context, as a careful slicer would hash.
class Sha256 {
public:
    Sha256() : digest_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}

    Result<Digest> first_half(std::span<const std::uint8_t> bytes) {
        std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
        unsigned int length = 0;
        if (!digest_ || !context_ || EVP_DigestInit_ex2(context_.get(), digest_.get(), nullptr) != 1 ||
            EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1 ||
            EVP_DigestFinal_ex(context_.get(), full.data(), &length) != 1) {
            return std::unexpected(std::string("SHA-256 failed"));
        }
        Digest digest;
        std::memcpy(digest.data(), full.data(), digest.size());
        return digest;
    }

private:
    struct FreeDigest {
        void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
    };
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD, FreeDigest> digest_;
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

Result<> hash_entries(std::vector<Entry>& entries, Team& team) {
    return team.run([&](unsigned share) -> Result<> {
        Sha256 sha256;
        const auto [begin, end] = slice_of(entries.size(), team.size(), share);
        for (std::size_t i = begin; i < end && !team.stopped(); ++i) {
            auto digest = sha256.first_half({entries[i].bytes, entries[i].size});
            if (!digest) return std::unexpected(digest.error());
            entries[i].digest = *digest;
        }
        return {};
    });
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// "<32 hex>.bin" and a terminating zero.
std::array<char, 37> shard_name(const Digest& digest) {
    std::array<char, 37> name{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        name[2 * i] = HEX_DIGITS[digest[i] >> 4];
        name[2 * i + 1] = HEX_DIGITS[digest[i] & 0x0F];
    }
    std::memcpy(name.data() + 32, ".bin", 5);
    return name;
}

// Directory descriptors under <output>/shards, each directory made and
// opened once. They stay open until the process ends.
class OutputTree {
public:
    static Result<OutputTree> create(const std::string& output) {
        const std::string path = output + "/shards";
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (error) return std::unexpected(fmt::format("mkdir {}: {}", path, error.message()));
        const int shards = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (shards < 0) return os_failure("open", path);
        return OutputTree(shards);
    }

    // The directory of the digests beginning with `byte`. Each prefix is
    // owned by one writer thread, so no lock.
    Result<int> prefix(std::uint8_t byte) {
        int& descriptor = prefixes_[byte];
        if (descriptor < 0) {
            const char name[] = {HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0x0F], '\0'};
            auto made = make_directory(name);
            if (!made) return made;
            descriptor = *made;
        }
        return descriptor;
    }

    Result<int> make_directory(const std::string& name) const {
        if (mkdirat(shards_, name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure("mkdir", name);
        const int descriptor = openat(shards_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return os_failure("open", name);
        return descriptor;
    }

private:
    explicit OutputTree(int shards) : shards_(shards) { prefixes_.fill(-1); }

    int shards_;
    std::array<int, 256> prefixes_{};
};

Result<> write_file_at(int directory, const char* name, std::span<const std::uint8_t> bytes) {
    const int descriptor = openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return os_failure("create", name);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            auto failure = os_failure("write", name);
            close(descriptor);
            return failure;
        }
        done += static_cast<std::size_t>(wrote);
    }
    close(descriptor);
    return {};
}

// Writes each distinct content once; share s owns the digests whose first
// byte falls in its slice of 0..255. Returns the number of shard files.
Result<std::uint64_t> write_shard_files(const std::vector<Entry>& entries, OutputTree& tree, Team& team) {
    std::vector<std::uint64_t> written_counts(team.size());
    auto written = team.run([&](unsigned share) -> Result<> {
        const auto [low, high] = slice_of(256, team.size(), share);
        std::unordered_set<Digest, DigestHash> written;
        written.reserve(entries.size() / team.size() + 1);
        for (std::size_t i = 0; i < entries.size() && !team.stopped(); ++i) {
            const Entry& entry = entries[i];
            if (entry.digest[0] < low || entry.digest[0] >= high || !written.insert(entry.digest).second) continue;
            const auto directory = tree.prefix(entry.digest[0]);
            if (!directory) return std::unexpected(directory.error());
            const auto name = shard_name(entry.digest);
            if (auto stored = write_file_at(*directory, name.data(), {entry.bytes, entry.size}); !stored) return stored;
        }
        written_counts[share] = written.size();
        return {};
    });
    if (!written) return std::unexpected(written.error());
    std::uint64_t total = 0;
    for (const std::uint64_t count : written_counts) total += count;
    return total;
}

// The share that makes the links of each label. The kernel serialises
// creating names in one directory, so two threads in one directory only
// contend: each directory goes whole to one share, the largest first, each to
// the share with the fewest links so far.
std::vector<unsigned> link_owners(const std::vector<Entry>& entries, std::size_t label_count, unsigned shares) {
    std::vector<std::uint64_t> counts(label_count);
    for (const Entry& entry : entries) ++counts[entry.label];
    std::vector<std::uint32_t> largest_first(label_count);
    std::iota(largest_first.begin(), largest_first.end(), 0);
    std::sort(largest_first.begin(), largest_first.end(),
              [&](std::uint32_t left, std::uint32_t right) { return counts[left] > counts[right]; });
    std::vector<std::uint64_t> loads(shares);
    std::vector<unsigned> owners(label_count);
    for (const std::uint32_t label : largest_first) {
        const auto lightest = std::min_element(loads.begin(), loads.end());
        owners[label] = static_cast<unsigned>(lightest - loads.begin());
        *lightest += counts[label];
    }
    return owners;
}

Result<> write_links(const std::vector<Entry>& entries, const std::vector<std::string>& labels,
                     const OutputTree& tree, Team& team) {
    // Each label's directory, made before the threads start.
    std::vector<int> directories;
    for (const std::string& label : labels) {
        std::string slug = label;
        std::replace(slug.begin(), slug.end(), '/', '-');
        const auto made = tree.make_directory(slug);
        if (!made) return std::unexpected(made.error());
        directories.push_back(*made);
    }
    const auto owners = link_owners(entries, labels.size(), team.size());
    return team.run([&](unsigned share) -> Result<> {
        // "../<2 hex>/<32 hex>.bin" and "0x<8 HEX>.bin", each with a terminating zero.
        std::array<char, 44> target{'.', '.', '/', 0, 0, '/'};
        std::array<char, 15> name{};
        for (std::size_t i = 0; i < entries.size() && !team.stopped(); ++i) {
            const Entry& entry = entries[i];
            if (owners[entry.label] != share) continue;
            const auto shard = shard_name(entry.digest);
            target[3] = shard[0];
            target[4] = shard[1];
            std::memcpy(target.data() + 6, shard.data(), shard.size());
            fmt::format_to_n(name.data(), name.size() - 1, "0x{:08X}.bin", entry.file_id);
            if (symlinkat(target.data(), directories[entry.label], name.data()) != 0) {
                return os_failure("symlink", name.data());
            }
        }
        return {};
    });
}

// The longest chain of link creates of a bake, alone: the links of the
// namespace with the most entries, one after another into its directory on
// one thread. The kernel makes the names of one directory one at a time, so
// no bake on any number of cores makes its links faster than this.
Result<> write_link_chain(const std::vector<Entry>& entries, const std::vector<std::string>& labels,
                          const OutputTree& tree) {
    if (labels.empty()) return {};
    std::vector<std::uint64_t> counts(labels.size());
    for (const Entry& entry : entries) ++counts[entry.label];
    const auto largest = static_cast<std::uint32_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::string slug = labels[largest];
    std::replace(slug.begin(), slug.end(), '/', '-');
    const auto directory = tree.make_directory(slug);
    if (!directory) return std::unexpected(directory.error());
    std::array<char, 44> target{'.', '.', '/', 0, 0, '/'};
    std::array<char, 15> name{};
    for (const Entry& entry : entries) {
        if (entry.label != largest) continue;
        const auto shard = shard_name(entry.digest);
        target[3] = shard[0];
        target[4] = shard[1];
        std::memcpy(target.data() + 6, shard.data(), shard.size());
        fmt::format_to_n(name.data(), name.size() - 1, "0x{:08X}.bin", entry.file_id);
        if (symlinkat(target.data(), *directory, name.data()) != 0) return os_failure("symlink", name.data());
    }
    return {};
}

struct Summary {
    std::uint64_t entries = 0;
    std::uint64_t distinct = 0;
    std::uint64_t bytes = 0;
};

// Runs `phase`, then prints how long it took.
template <class Phase>
auto timed(const char* name, Phase&& phase) {
    const auto start = Clock::now();
    auto result = phase();
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    if (result) fmt::print("pak-baseline: phase {} took {:.1f} ms\n", name, elapsed.count());
    return result;
}

Result<Summary> slice(const std::string& archive_path, const std::map<std::string, std::string>& dat_paths,
                      const std::string& output, unsigned threads, bool link_chain_only) {
    auto tree = OutputTree::create(output);
    if (!tree) return std::unexpected(tree.error());
    Team team(threads);
    Labels labels;
    std::vector<Share> shares;  // the arenas: they hold the bytes until the run ends
    auto entries = timed("reading", [&]() -> Result<std::vector<Entry>> {
        auto inputs = open_inputs(archive_path, dat_paths, threads);
        if (!inputs) return std::unexpected(inputs.error());
        return read_entries(*inputs, team, labels, shares);
    });
    if (!entries) return std::unexpected(entries.error());

    if (auto hashed = timed("hashing", [&] { return hash_entries(*entries, team); }); !hashed) {
        return std::unexpected(hashed.error());
    }

    if (link_chain_only) {
        if (auto linked = timed("link chain", [&] { return write_link_chain(*entries, labels.all(), *tree); });
            !linked) {
            return std::unexpected(linked.error());
        }
        Summary summary{entries->size(), 0, 0};
        for (const Entry& entry : *entries) summary.bytes += entry.size;
        return summary;
    }

    const auto distinct = timed("shard files", [&] { return write_shard_files(*entries, *tree, team); });
    if (!distinct) return std::unexpected(distinct.error());

    if (auto linked = timed("links", [&] { return write_links(*entries, labels.all(), *tree, team); }); !linked) {
        return std::unexpected(linked.error());
    }

    Summary summary{entries->size(), *distinct, 0};
    for (const Entry& entry : *entries) summary.bytes += entry.size;
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    unsigned threads = 1;
    std::map<std::string, std::string> dat_paths;
    CLI::App app{"The least work of slicing a world: read, hash, one file per distinct content, one link per entry",
                 "pak-baseline"};
    app.add_option("--input", input, "TMA archive");
    app.add_option("--eor-portal", dat_paths["eor/portal"], "portal DAT file");
    app.add_option("--eor-cell", dat_paths["eor/cell"], "cell DAT file");
    app.add_option("--eor-local", dat_paths["eor/local"], "local DAT file");
    app.add_option("--output", output, "output directory")->required();
    app.add_option("--threads", threads, "threads sharing each phase")
        ->check(CLI::Range(1u, MAX_THREADS))
        ->capture_default_str();
    bool link_chain_only = false;
    app.add_flag("--link-chain", link_chain_only,
                 "after reading and hashing, only make the largest namespace's links, on one thread, into its "
                 "directory (phase \"link chain\"): the longest chain of creates in one directory, alone");
    CLI11_PARSE(app, argc, argv);

    const auto start = Clock::now();
    Result<Summary> summary;
    try {
        summary = slice(input, dat_paths, output, threads, link_chain_only);
    } catch (const std::exception& error) {
        summary = std::unexpected(std::string(error.what()));
    }
    if (!summary) {
        fmt::print(stderr, "pak-baseline: {}\n", summary.error());
        return 1;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    fmt::print("pak-baseline: {} entries, {} distinct contents, {} bytes in {:.2f} s\n", summary->entries,
               summary->distinct, summary->bytes, elapsed.count());
    return 0;
}

// A whole DAT file: open (header and directory tree), then every directory
// entry fetched with get_file. The directory and every fetched file are
// compared with a plain transcription of the tree walk and the block-chain
// read over the input bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dat/database.hpp"
#include "dat/lrs.hpp"

namespace {

using pak::dat::DatError;
using pak::dat::DatFileEntry;
using Bytes = std::vector<std::uint8_t>;
// The directory as a plain map, a later entry for an id replacing the earlier.
using ReferenceDirectory = std::unordered_map<std::uint32_t, DatFileEntry>;

// The database reads a path, so the input goes into one anonymous in-memory
// file, rewritten for every input and opened through /proc.
int input_file() {
    static const int descriptor = [] {
        const int created = ::memfd_create("fuzz_dat_database", MFD_CLOEXEC);
        if (created < 0) std::abort();
        return created;
    }();
    return descriptor;
}

void store(int descriptor, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(descriptor, 0) != 0) std::abort();
    if (!pak::write_all_at(descriptor, std::span(data, size), 0)) std::abort();
}

std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The reading steps as the format states them, with no guard but a step
// limit; nothing when the input ends first or the limit is reached.
class ReferenceReader {
public:
    ReferenceReader(std::span<const std::uint8_t> file, std::uint32_t block_size)
        : file_(file), block_size_(block_size) {}

    std::optional<Bytes> chain(std::uint32_t offset, std::uint32_t length) const {
        Bytes data;
        if (length == 0) return data;
        const std::uint32_t payload = block_size_ - 4;
        std::uint32_t remaining = length;
        std::uint32_t block = offset;
        for (std::size_t step = 0; step <= file_.size() + 1; ++step) {
            if (std::uint64_t{block} + 4 > file_.size()) return std::nullopt;
            const std::uint32_t next = load_u32(file_, block);
            const std::uint32_t start = block + 4;
            const std::uint32_t take = next == 0 ? remaining : std::min(payload, remaining);
            if (std::uint64_t{start} + take > file_.size()) return std::nullopt;
            data.insert(data.end(), file_.begin() + start, file_.begin() + start + take);
            remaining -= take;
            if (remaining == 0) return data;
            block = next;
        }
        return std::nullopt;
    }

    // Pre-order: a node's entries, then branches 0 to n. Nothing when a read
    // fails or a node comes round again (the walk would not end).
    bool node(std::uint32_t offset, ReferenceDirectory& directory) {
        if (offset == 0) return true;
        if (!visited_.insert(offset).second) return false;
        const auto bytes = chain(offset, pak::dat::DAT_NODE_SIZE);
        if (!bytes) return false;
        const std::uint32_t count = load_u32(*bytes, 248);
        if (count > pak::dat::DAT_NODE_MAX_ENTRIES) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t at = 252 + 24 * std::uint64_t{i};
            DatFileEntry entry;
            entry.bit_flags = load_u32(*bytes, at);
            entry.id = load_u32(*bytes, at + 4);
            entry.offset = load_u32(*bytes, at + 8);
            entry.size = load_u32(*bytes, at + 12);
            entry.timestamp = load_u32(*bytes, at + 16);
            entry.version = load_u32(*bytes, at + 20);
            directory.insert_or_assign(entry.id, entry);
        }
        if (load_u32(*bytes, 0) == 0) return true;
        for (std::uint32_t branch = 0; branch <= std::min(count, pak::dat::DAT_NODE_BRANCHES - 1); ++branch) {
            if (!node(load_u32(*bytes, 4 * std::uint64_t{branch}), directory)) return false;
        }
        return true;
    }

private:
    std::span<const std::uint8_t> file_;
    std::uint32_t block_size_;
    std::unordered_set<std::uint32_t> visited_;
};

bool same_entry(const DatFileEntry& left, const DatFileEntry& right) {
    return left.bit_flags == right.bit_flags && left.id == right.id && left.offset == right.offset &&
           left.size == right.size && left.timestamp == right.timestamp && left.version == right.version;
}

void check_directory(const pak::dat::DatDatabase& database, ReferenceReader& reference) {
    ReferenceDirectory expected;
    if (!reference.node(database.header().root_offset, expected)) __builtin_trap();
    if (expected.size() != database.directory().size()) __builtin_trap();
    for (const DatFileEntry& entry : database.directory()) {
        const auto found = expected.find(entry.id);
        if (found == expected.end() || !same_entry(found->second, entry)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const int descriptor = input_file();
    store(descriptor, data, size);
    auto database = pak::dat::DatDatabase::create("/proc/self/fd/" + std::to_string(descriptor));
    if (!database) {
        (void)database.error().display();
        return 0;
    }
    ReferenceReader reference(input, database->header().block_size);
    check_directory(*database, reference);
    for (const DatFileEntry& entry : database->directory()) {
        const std::uint32_t file_id = entry.id;
        auto bytes = database->get_file(file_id);
        if (!bytes) {
            (void)bytes.error().display();
            // A chain the reader refuses as endless is not compared; any other
            // failure is the input ending, as it must be for the reference too.
            if (bytes.error().kind() != DatError::Kind::Corruption && reference.chain(entry.offset, entry.size)) {
                __builtin_trap();
            }
            continue;
        }
        auto expected = reference.chain(entry.offset, entry.size);
        if (!expected) __builtin_trap();
        if (entry.is_compressed()) expected = pak::dat::decompress_lrs(*expected);
        if (*bytes != *expected) __builtin_trap();
    }
    return 0;
}

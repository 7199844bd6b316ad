#include "dat/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unordered_set>

#include "common/huge_pages.hpp"
#include "common/record_reader.hpp"
#include "common/try.hpp"
#include "dat/lrs.hpp"

namespace pak::dat {
namespace {

constexpr std::size_t VERSION_STRING_SIZE = 16;
constexpr std::uint32_t NEXT_POINTER_SIZE = 4;
constexpr std::uint64_t ENTRY_COUNT_OFFSET = DAT_NODE_BRANCHES * 4;
// A reader drops the mapped pages it made resident once they pass this many
// bytes. A fault maps the pages around the one touched, so every touched
// byte counts the aligned run of this many bytes around it.
constexpr std::uint64_t RESIDENT_BUDGET = 64ull << 20;
constexpr std::uint64_t FAULT_AROUND = 64ull << 10;
// Fetching in offset order reads the file front to back, so the bytes ahead of
// a file are copied this many at a time, and a fetch at most this far past
// the one before goes on from it.
constexpr std::uint64_t READ_AHEAD = 4ull << 20;

// A thread reads one slice of files after another, each through a reader of
// its own. The read-ahead copy of a reader done fetching passes to the next
// reader the thread makes, so its pages are faulted in once per thread.
thread_local std::unique_ptr<std::uint8_t[]> spare_read_ahead;

RecordResult<std::vector<std::uint8_t>> read_version_string(ByteCursor& cursor) {
    if (cursor.remaining() < VERSION_STRING_SIZE) return std::unexpected(RecordError::end_of_input());
    const auto* start = cursor.bytes().data() + cursor.position();
    cursor.skip(VERSION_STRING_SIZE);
    return std::vector<std::uint8_t>(start, start + VERSION_STRING_SIZE);
}

std::uint32_t load_u32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

DatError unexpected_end() { return DatError::io(IoError::unexpected_eof()); }

// A directory cannot be mapped; reading its header fails the way a read of it does.
DatError directory_header_error() {
    return DatError::record_read(RecordError::end_of_input(IoError::from_errno(EISDIR).display())
                                     .with_field_context("magic", "DatHeader", std::source_location::current()));
}

DatError shared_block(std::uint32_t block, bool is_node, std::uint32_t offset_or_id) {
    const std::string owner = is_node ? fmt::format("directory node at offset {:#x}", offset_or_id)
                                      : fmt::format("file 0x{:08X}", offset_or_id);
    return DatError::corruption(fmt::format(
        "DAT block at offset {:#x} is reached twice, by the chain of {}: block chains may not share blocks", block,
        owner));
}

DatError room_refused(std::uint32_t file_id, std::uint64_t size) {
    return DatError::other(fmt::format("no room given for the {} bytes of file 0x{:08X}", size, file_id));
}

}  // namespace

RecordResult<DatHeader> DatHeader::read(ByteCursor& cursor) {
    DatHeader header;
    RecordReader reader(cursor, "DatHeader");
    reader.field("magic", header.magic, read_u32);
    reader.field("block_size", header.block_size, read_u32);
    reader.field("file_size", header.file_size, read_u32);
    reader.field("dataset", header.dataset, read_u32);
    reader.field("subset", header.subset, read_u32);
    reader.field("free_head", header.free_head, read_u32);
    reader.field("free_tail", header.free_tail, read_u32);
    reader.field("free_count", header.free_count, read_u32);
    reader.field("root_offset", header.root_offset, read_u32);
    reader.field("new_lru", header.new_lru, read_u32);
    reader.field("old_lru", header.old_lru, read_u32);
    reader.field("use_lru", header.use_lru, read_u32);
    reader.field("master_map_id", header.master_map_id, read_u32);
    reader.field("engine_version", header.engine_version, read_u32);
    reader.field("game_version", header.game_version, read_u32);
    reader.field("version_string", header.version_string, read_version_string);
    reader.field("version_minor", header.version_minor, read_u32);
    return reader.finish(std::move(header));
}

RecordResult<DatFileEntry> DatFileEntry::read(ByteCursor& cursor) {
    DatFileEntry entry;
    RecordReader reader(cursor, "DatFileEntry");
    reader.field("bit_flags", entry.bit_flags, read_u32);
    reader.field("id", entry.id, read_u32);
    reader.field("offset", entry.offset, read_u32);
    reader.field("size", entry.size, read_u32);
    reader.field("timestamp", entry.timestamp, read_u32);
    reader.field("version", entry.version, read_u32);
    return reader.finish(entry);
}

std::size_t DatDirectory::slot_of(std::uint32_t id) const {
    // Fibonacci hashing: ids of one kind share their high bits and differ in
    // the low ones, which a multiply spreads over the whole table.
    const std::uint64_t mixed = std::uint64_t{id} * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 32) & (slots_.size() - 1);
}

std::size_t DatDirectory::index_of(std::uint32_t id) const {
    if (slots_.empty()) return NOT_FOUND;
    for (std::size_t slot = slot_of(id);; slot = (slot + 1) & (slots_.size() - 1)) {
        const std::uint32_t held = slots_[slot];
        if (held == 0) return NOT_FOUND;
        if (entries_[held - 1].id == id) return held - 1;
    }
}

const DatFileEntry* DatDirectory::find(std::uint32_t id) const {
    const std::size_t index = index_of(id);
    return index == NOT_FOUND ? nullptr : &entries_[index];
}

void DatDirectory::insert_or_assign(const DatFileEntry& entry) {
    if (const std::size_t index = index_of(entry.id); index != NOT_FOUND) {
        entries_[index] = entry;
        return;
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    if (entries_.size() == entries_.capacity()) {
        reserve_on_huge_pages(entries_, std::max<std::size_t>(64, 2 * entries_.size()));
    }
    entries_.push_back(entry);
    std::size_t slot = slot_of(entry.id);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
}

void DatDirectory::grow() {
    const std::size_t slot_count = std::max<std::size_t>(64, slots_.size() * 2);
    slots_ = {};
    reserve_on_huge_pages(slots_, slot_count);
    slots_.assign(slot_count, 0);
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        std::size_t slot = slot_of(entries_[index].id);
        while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = static_cast<std::uint32_t>(index + 1);
    }
}

DatResult<DatDatabase> DatDatabase::create(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
    if (S_ISDIR(status.st_mode)) return std::unexpected(directory_header_error());
    auto map = MappedFile::map(file->get(), static_cast<std::uint64_t>(status.st_size));
    if (!map) return std::unexpected(DatError::io(map.error()));

    const auto bytes = map->bytes();
    ByteCursor cursor(bytes.subspan(std::min<std::size_t>(bytes.size(), DatHeader::OFFSET)));
    auto header = DatHeader::read(cursor);
    if (!header) return std::unexpected(DatError::record_read(std::move(header.error())));

    DatDatabase database(std::move(*file), std::move(*map), std::move(*header));
    PAK_TRY(database.read_directory());
    database.node_claims_ = database.own_.claims;
    database.map_.release(0, bytes.size());
    return database;
}

DatResult<void> DatDatabase::read_directory() { return read_node(header_.root_offset); }

// Walks the tree below `root` depth first, a node's own entries before its
// children, exactly as a recursive walk would, but with an explicit stack so
// that no tree is too deep. Each node is read at most once: a node reached
// again means the branches form a cycle (or share a child, which a directory
// tree never does), and a tree cannot have more nodes than the file can hold.
DatResult<void> DatDatabase::read_node(std::uint32_t root) {
    if (root == 0) return {};
    const std::uint64_t max_nodes = map_.bytes().size() / DAT_NODE_SIZE + 1;
    std::unordered_set<std::uint32_t> visited;
    std::vector<std::uint32_t> pending{root};
    while (!pending.empty()) {
        const std::uint32_t offset = pending.back();
        pending.pop_back();
        if (!visited.insert(offset).second) {
            return std::unexpected(DatError::corruption(fmt::format(
                "DAT directory node at offset {:#x} is reached twice: its branches form a cycle", offset)));
        }
        if (visited.size() > max_nodes) {
            return std::unexpected(DatError::corruption(fmt::format(
                "DAT directory node at offset {:#x} exceeds the {} nodes the file can hold", offset, max_nodes)));
        }
        PAK_TRY_ASSIGN(const auto node,
                       read_file_data(offset, DAT_NODE_SIZE, {.is_node = true, .offset_or_id = offset}));

        std::array<std::uint32_t, DAT_NODE_BRANCHES> branches{};
        std::memcpy(branches.data(), node.data(), sizeof branches);
        const std::uint32_t count = load_u32(node.data() + ENTRY_COUNT_OFFSET);
        ByteCursor cursor(node, ENTRY_COUNT_OFFSET + 4);
        // Entries past the 61st lie beyond the node and fail to read.
        for (std::uint32_t i = 0; i < count; ++i) {
            auto entry = DatFileEntry::read(cursor);
            if (!entry) return std::unexpected(DatError::record_read(std::move(entry.error())));
            directory_.insert_or_assign(*entry);
        }
        if (branches[0] == 0) continue;  // a leaf
        const std::uint32_t last_branch = std::min(count, DAT_NODE_BRANCHES - 1);
        for (std::uint32_t branch = last_branch + 1; branch-- > 0;) {
            if (branches[branch] != 0) pending.push_back(branches[branch]);
        }
    }
    return {};
}

DatDatabase::BlockClaims::BlockClaims(std::uint64_t file_length, std::uint32_t block_size)
    : window_(std::max(block_size, NEXT_POINTER_SIZE)), window_count_(file_length / window_ + 1) {}

bool DatDatabase::BlockClaims::is_claimed(std::uint32_t offset) const {
    const std::uint64_t window = offset / window_;
    return !bits_.empty() && window < window_count_ && (bits_[window / 64] >> (window % 64) & 1) != 0;
}

bool DatDatabase::BlockClaims::meets_beyond(const BlockClaims& other, const BlockClaims& base) const {
    const std::size_t words = std::min(bits_.size(), other.bits_.size());
    for (std::size_t word = 0; word < words; ++word) {
        const std::uint64_t below = word < base.bits_.size() ? base.bits_[word] : 0;
        if ((bits_[word] & other.bits_[word] & ~below) != 0) return true;
    }
    return false;
}

void DatDatabase::BlockClaims::add(const BlockClaims& other) {
    if (bits_.size() < other.bits_.size()) bits_.resize(other.bits_.size(), 0);
    for (std::size_t word = 0; word < other.bits_.size(); ++word) bits_[word] |= other.bits_[word];
}

void DatDatabase::BlockClaims::claim(std::uint32_t offset) {
    const std::uint64_t window = offset / window_;
    if (window >= window_count_) return;  // past the file: its read fails anyway
    if (bits_.empty()) bits_.assign(window_count_ / 64 + 1, 0);
    bits_[window / 64] |= std::uint64_t{1} << (window % 64);
}

// Follows the block chain at `offset` until it has supplied `length` bytes
// and records where they lie in the map. A block whose next pointer is 0
// supplies everything still missing, read on past its end. Nothing is
// allocated for the bytes themselves, so a declared length the file cannot
// hold fails at the file's end; a chain that visits more blocks than the file
// holds is a cycle. The chain's blocks are claimed once it has been followed
// whole; one that another chain claimed already fails the read.
DatResult<std::span<const DatDatabase::ChainPiece>> DatDatabase::trace_chain(ReadState& state,
                                                                             std::uint32_t offset,
                                                                             std::uint32_t length,
                                                                             ChainOwner owner) const {
    auto& pieces = state.pieces;
    auto& claims = state.claims;
    pieces.clear();
    const std::uint64_t file_length = map_.bytes().size();
    const std::uint32_t payload = header_.block_size - NEXT_POINTER_SIZE;  // wraps, as the format does
    const std::uint64_t max_blocks = file_length / std::max(header_.block_size, NEXT_POINTER_SIZE) + 1;

    std::uint32_t remaining = length;
    std::uint32_t block = offset;
    for (std::uint64_t visited = 1;; ++visited) {
        if (visited > max_blocks) {
            return std::unexpected(DatError::corruption(fmt::format(
                "DAT block chain starting at offset {:#x} does not end within {} blocks", offset, max_blocks)));
        }
        if (std::uint64_t{block} + NEXT_POINTER_SIZE > file_length) return std::unexpected(unexpected_end());
        if (owner.check_claims && claims.is_claimed(block)) {
            return std::unexpected(shared_block(block, owner.is_node, owner.offset_or_id));
        }
        const std::uint32_t next = load_u32(bytes_at(state, block, NEXT_POINTER_SIZE));
        const std::uint32_t start = block + NEXT_POINTER_SIZE;
        const std::uint32_t take = next == 0 ? remaining : std::min(payload, remaining);
        if (std::uint64_t{start} + take > file_length) return std::unexpected(unexpected_end());
        pieces.push_back(ChainPiece{start, take});
        remaining -= take;
        if (remaining == 0) {
            for (const ChainPiece& piece : pieces) claims.claim(piece.start - NEXT_POINTER_SIZE);
            return std::span<const ChainPiece>(pieces);
        }
        block = next;
    }
}

const std::uint8_t* DatDatabase::bytes_at(const ReadState& state, std::uint64_t offset, std::uint64_t length) const {
    const ReadAhead& ahead = state.ahead;
    if (ahead.holds(offset, length)) return ahead.bytes.get() + (offset - ahead.low);
    return map_.bytes().data() + offset;
}

void DatDatabase::copy_pieces(const ReadState& state, std::span<const ChainPiece> pieces,
                              std::uint8_t* destination) const {
    for (const ChainPiece& piece : pieces) {
        std::memcpy(destination, bytes_at(state, piece.start, piece.length), piece.length);
        destination += piece.length;
    }
}

DatResult<std::vector<std::uint8_t>> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t length,
                                                                 ChainOwner owner) const {
    if (length == 0) return std::vector<std::uint8_t>();
    PAK_TRY_ASSIGN(const auto pieces, trace_chain(own_, offset, length, owner));
    std::vector<std::uint8_t> data(length);
    copy_pieces(own_, pieces, data.data());
    return data;
}

DatResult<const DatFileEntry*> DatDatabase::trace_file(ReadState& state, std::uint32_t file_id) const {
    const std::size_t index = directory_.index_of(file_id);
    if (index == DatDirectory::NOT_FOUND) return std::unexpected(DatError::not_found(file_id));
    return trace_file_at(state, index);
}

DatResult<const DatFileEntry*> DatDatabase::trace_file_at(ReadState& state, std::size_t index) const {
    const DatFileEntry& entry = directory_[index];
    const std::uint32_t file_id = entry.id;
    if (state.claimed_files.empty()) state.claimed_files.assign(directory_.size() / 64 + 1, 0);
    std::uint64_t& claimed_word = state.claimed_files[index / 64];
    const std::uint64_t claimed_bit = std::uint64_t{1} << (index % 64);
    // A file fetched again is read through the blocks it claimed itself.
    const bool fetched_before = (claimed_word & claimed_bit) != 0;
    state.pieces.clear();
    if (entry.size != 0) {
        read_ahead_at(state, entry.offset);
        auto traced =
            trace_chain(state, entry.offset, entry.size, {.offset_or_id = file_id, .check_claims = !fetched_before});
        account_for_fetch(state, entry.offset);
        if (!traced) return std::unexpected(std::move(traced.error()));
    }
    claimed_word |= claimed_bit;
    return &entry;
}

DatResult<std::vector<std::uint8_t>> DatDatabase::get_file(ReadState& state, std::uint32_t file_id) const {
    PAK_TRY_ASSIGN(const DatFileEntry* entry, trace_file(state, file_id));
    std::vector<std::uint8_t> stored(entry->size);
    copy_pieces(state, state.pieces, stored.data());
    if (entry->is_compressed()) return decompress_lrs(stored);
    return stored;
}

DatResult<std::span<std::uint8_t>> DatDatabase::read_file_into(ReadState& state, std::uint32_t file_id,
                                                               const ByteRoom& room) const {
    PAK_TRY_ASSIGN(const DatFileEntry* entry, trace_file(state, file_id));
    return read_traced_file(state, *entry, room);
}

// Gathers the file whose chain was traced last into room asked of `room`.
DatResult<std::span<std::uint8_t>> DatDatabase::read_traced_file(ReadState& state, const DatFileEntry& entry,
                                                                 const ByteRoom& room) const {
    if (!entry.is_compressed()) {
        const std::span<std::uint8_t> content = room(entry.size);
        if (content.size() < entry.size) return std::unexpected(room_refused(entry.id, entry.size));
        copy_pieces(state, state.pieces, content.data());
        return content;
    }
    // The token stream must be contiguous; it is gathered into a buffer kept
    // from one compressed file to the next.
    state.stored.resize(entry.size);
    copy_pieces(state, state.pieces, state.stored.data());
    const auto limit = static_cast<std::size_t>(lrs_decompressed_limit(state.stored));
    const std::span<std::uint8_t> content = room(limit);
    if (content.size() < limit) return std::unexpected(room_refused(entry.id, limit));
    return content.first(decompress_lrs_into(state.stored, content));
}

DatResult<std::vector<std::uint8_t>> DatDatabase::get_file(std::uint32_t file_id) const {
    return get_file(own_, file_id);
}

DatResult<std::span<std::uint8_t>> DatDatabase::read_file_into(std::uint32_t file_id, const ByteRoom& room) const {
    return read_file_into(own_, file_id, room);
}

DatDatabase::Reader DatDatabase::reader() const { return Reader(*this); }

DatDatabase::Reader::Reader(const DatDatabase& database) : database_(&database), state_(database.node_claims_) {}

DatResult<std::vector<std::uint8_t>> DatDatabase::Reader::get_file(std::uint32_t file_id) {
    return database_->get_file(state_, file_id);
}

DatResult<std::span<std::uint8_t>> DatDatabase::Reader::read_file_into(std::uint32_t file_id, const ByteRoom& room) {
    return database_->read_file_into(state_, file_id, room);
}

DatResult<std::span<std::uint8_t>> DatDatabase::Reader::read_file_at(std::size_t index, const ByteRoom& room) {
    PAK_TRY_ASSIGN(const DatFileEntry* entry, database_->trace_file_at(state_, index));
    return database_->read_traced_file(state_, *entry, room);
}

void DatDatabase::Reader::release_mapped_pages() {
    database_->release_mapped_pages(state_);
    ReadAhead& ahead = state_.ahead;
    if (ahead.bytes && !spare_read_ahead) spare_read_ahead = std::move(ahead.bytes);
    ahead = ReadAhead{};
}

bool DatDatabase::readers_share_blocks(std::span<const Reader* const> readers) const {
    BlockClaims seen = node_claims_;
    for (const Reader* reader : readers) {
        if (reader->state_.claims.meets_beyond(seen, node_claims_)) return true;
        seen.add(reader->state_.claims);
    }
    return false;
}

void DatDatabase::MapResidency::count(std::uint64_t low, std::uint64_t high) {
    low = low / FAULT_AROUND * FAULT_AROUND;
    high = (high + FAULT_AROUND - 1) / FAULT_AROUND * FAULT_AROUND;
    if (low >= run_low && low <= run_high) {
        if (high > run_high) counted += high - run_high;
        run_high = std::max(run_high, high);
    } else {
        counted += high - low;
        run_low = low;
        run_high = high;
    }
    touched_low = std::min(touched_low, low);
    touched_high = std::max(touched_high, high);
}

void DatDatabase::account_for_fetch(ReadState& state, std::uint32_t first_block) const {
    MapResidency& residency = state.residency;
    // Only what was read through the map makes pages resident. The first
    // block's next pointer is read even when the chain fails there.
    const auto count_mapped = [&](std::uint64_t low, std::uint64_t high) {
        if (!state.ahead.holds(low, high - low)) residency.count(low, high);
    };
    count_mapped(first_block, std::uint64_t{first_block} + NEXT_POINTER_SIZE);
    for (const ChainPiece& piece : state.pieces) {
        count_mapped(piece.start - NEXT_POINTER_SIZE, std::uint64_t{piece.start} + piece.length);
    }
    if (residency.counted >= RESIDENT_BUDGET) release_mapped_pages(state);
}

void DatDatabase::release_mapped_pages(ReadState& state) const {
    MapResidency& residency = state.residency;
    // Readers of one map fetch apart from each other, so dropping only what
    // this one touched mostly spares the pages the others are reading.
    if (residency.touched_high > residency.touched_low) {
        map_.release(residency.touched_low, residency.touched_high - residency.touched_low);
    }
    residency = MapResidency{};
}

void DatDatabase::read_ahead_at(ReadState& state, std::uint32_t offset) const {
    ReadAhead& ahead = state.ahead;
    const std::uint64_t last = std::exchange(ahead.last_fetch, offset);
    if (ahead.holds(offset, NEXT_POINTER_SIZE)) return;
    // Only a fetch that goes on from the one before, past the copy made last,
    // reads on in offset order; one that lands elsewhere reads just its own
    // blocks through the map. Copies never overlap, so however the fetches
    // jump about, no byte of the file is copied twice.
    const bool goes_on = last != UINT64_MAX && offset > last && offset - last <= READ_AHEAD && offset >= ahead.high;
    const std::uint64_t file_length = map_.bytes().size();
    if (!goes_on || offset >= file_length || file_.get() < 0) return;
    if (!ahead.bytes) {
        ahead.bytes = spare_read_ahead ? std::move(spare_read_ahead)
                                       : std::make_unique_for_overwrite<std::uint8_t[]>(READ_AHEAD);
    }
    const std::uint64_t length = std::min(READ_AHEAD, file_length - offset);
    // A failed or short read ends reading ahead for this state, rather than
    // trying again at every fetch: the map still holds every byte.
    const bool read = read_exact_at(file_.get(), std::span(ahead.bytes.get(), length), offset).has_value();
    ahead.low = read ? offset : file_length;
    ahead.high = read ? offset + length : file_length;
}

std::vector<std::uint32_t> DatDatabase::file_ids_by_offset() const {
    std::vector<std::uint32_t> ids = file_indices_by_offset();
    for (std::uint32_t& id : ids) id = directory_[id].id;
    return ids;
}

std::vector<std::uint32_t> DatDatabase::file_indices_by_offset() const {
    struct Placed {
        std::uint32_t offset;
        std::uint32_t id;
        std::uint32_t index;
    };
    std::vector<Placed> placed;
    reserve_on_huge_pages(placed, directory_.size());
    for (std::size_t index = 0; index < directory_.size(); ++index) {
        placed.push_back(Placed{directory_[index].offset, directory_[index].id, static_cast<std::uint32_t>(index)});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
    });
    std::vector<std::uint32_t> indices;
    reserve_on_huge_pages(indices, placed.size());
    for (const Placed& file : placed) indices.push_back(file.index);
    return indices;
}

}  // namespace pak::dat

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/byte_cursor.hpp"
#include "common/file_io.hpp"
#include "dat/error.hpp"
#include "dat/mapped_file.hpp"

namespace pak::dat {

// The header of a retail DAT file: 80 bytes at offset 0x140. Only
// `block_size` and `root_offset` steer reading; the rest is held as read.
struct DatHeader {
    std::uint32_t magic = 0;
    std::uint32_t block_size = 0;  // bytes per block, including its 4-byte next pointer
    std::uint32_t file_size = 0;
    std::uint32_t dataset = 0;
    std::uint32_t subset = 0;
    std::uint32_t free_head = 0;
    std::uint32_t free_tail = 0;
    std::uint32_t free_count = 0;
    std::uint32_t root_offset = 0;  // 0: the directory is empty
    std::uint32_t new_lru = 0;
    std::uint32_t old_lru = 0;
    std::uint32_t use_lru = 0;
    std::uint32_t master_map_id = 0;  // reported as the file's iteration number
    std::uint32_t engine_version = 0;
    std::uint32_t game_version = 0;
    std::vector<std::uint8_t> version_string = std::vector<std::uint8_t>(16);  // 16 raw bytes
    std::uint32_t version_minor = 0;

    static constexpr std::uint64_t OFFSET = 0x140;
    static constexpr std::uint64_t SIZE = 80;
    static RecordResult<DatHeader> read(ByteCursor& cursor);
};

// One directory entry: where a file's stored bytes start and how many there are.
struct DatFileEntry {
    std::uint32_t bit_flags = 0;  // bit 0: the stored bytes are LRS-compressed
    std::uint32_t id = 0;
    std::uint32_t offset = 0;  // first block of the file's chain
    std::uint32_t size = 0;    // stored bytes (compressed size when bit 0 is set)
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;

    static constexpr std::uint32_t FLAG_LRS_COMPRESSED = 0x1;
    static constexpr std::uint64_t SIZE = 24;
    static RecordResult<DatFileEntry> read(ByteCursor& cursor);

    bool is_compressed() const { return (bit_flags & FLAG_LRS_COMPRESSED) != 0; }
};

// The directory's entries in the order the tree lists them, each id once (a
// later entry for an id replaces the earlier one in its place), found by id
// through an open-addressing index. A retail directory holds up to a million
// entries: one allocation per entry, as a node-based map makes, is most of
// what loading it costs.
class DatDirectory {
public:
    static constexpr std::size_t NOT_FOUND = SIZE_MAX;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const DatFileEntry& operator[](std::size_t index) const { return entries_[index]; }

    // Where the entry for `id` is in iteration order, or NOT_FOUND.
    std::size_t index_of(std::uint32_t id) const;
    const DatFileEntry* find(std::uint32_t id) const;
    void insert_or_assign(const DatFileEntry& entry);

private:
    std::size_t slot_of(std::uint32_t id) const;
    void grow();

    std::vector<DatFileEntry> entries_;
    // Power-of-two table of entry index + 1; 0 is an empty slot. Kept at
    // most half full, so that probes stay short.
    std::vector<std::uint32_t> slots_;
};

// Layout of a directory node, a 1716-byte object stored in a block chain.
inline constexpr std::uint32_t DAT_NODE_BRANCHES = 62;
inline constexpr std::uint32_t DAT_NODE_MAX_ENTRIES = 61;
inline constexpr std::uint32_t DAT_NODE_SIZE = DAT_NODE_BRANCHES * 4 + 4 + DAT_NODE_MAX_ENTRIES * 24;

// A retail DAT file opened read-only, with its whole directory loaded.
//
// The file is memory-mapped rather than read with two positional reads per
// block; results and errors are the same. Mapped pages are file-backed and
// clean, so the database drops them from the process's resident set after the
// directory is read and after every 64 MiB or so of fetched files: fetching a
// whole 1 GB file keeps at most that window resident, not the whole map.
// Fetch in `file_ids_by_offset` order to read the file front to back. The
// file must not shrink while the database is open (the map would fault).
class DatDatabase {
public:
    using Directory = DatDirectory;

    // Opens the file, reads the header and the whole directory tree.
    static DatResult<DatDatabase> create(const std::filesystem::path& path);

    const DatHeader& header() const { return header_; }
    const Directory& directory() const { return directory_; }

    // A file's bytes, LRS-decompressed when its entry says so.
    DatResult<std::vector<std::uint8_t>> get_file(std::uint32_t file_id) const;

    // Gives writable room for exactly `size` bytes, or less to refuse them
    // (the read then fails, having written nothing).
    using ByteRoom = std::function<std::span<std::uint8_t>(std::size_t size)>;
    // The bytes get_file returns, written into room the caller gives, asked
    // for once, after the file's chain has been checked: the file's size, or
    // for a compressed file the most its content may decompress to. Returns
    // the front of that room the content fills. Saves the allocation and
    // copy of get_file's buffer when the caller keeps the bytes elsewhere.
    DatResult<std::span<std::uint8_t>> read_file_into(std::uint32_t file_id, const ByteRoom& room) const;

    // Fetches files on one thread while other readers of the same database
    // fetch others on theirs; the database is not safe to share otherwise.
    // Each reader checks that its own chains share no block, with each other
    // or with the directory's; whether the chains of different readers do is
    // asked of the database once they are done (readers_share_blocks). A
    // reader must not outlive its database, nor see it move.
    class Reader;
    Reader reader() const;

    // Whether chains fetched by different readers reach a common block: a
    // fault fetching them all through one reader would have reported.
    bool readers_share_blocks(std::span<const Reader* const> readers) const;

    // Every file id, ordered by the offset of the file's first block (then by
    // id): fetching in this order reads the file mostly sequentially.
    std::vector<std::uint32_t> file_ids_by_offset() const;
    // The same order as indices into the directory, which a reader fetches
    // by without looking each id up again.
    std::vector<std::uint32_t> file_indices_by_offset() const;

private:
    // The blocks that the directory nodes and the files fetched so far are
    // stored in. The game gives every block to one chain only, so a chain that
    // reaches a block another chain holds is corruption: without this, any
    // number of entries could read the same bytes over and over.
    class BlockClaims {
    public:
        BlockClaims(std::uint64_t file_length, std::uint32_t block_size);
        bool is_claimed(std::uint32_t offset) const;
        void claim(std::uint32_t offset);
        // Whether a window claimed here is claimed in `other` too, and not in `base`.
        bool meets_beyond(const BlockClaims& other, const BlockClaims& base) const;
        void add(const BlockClaims& other);

    private:
        // One bit per window of the file as long as a block (at least its
        // 4-byte next pointer). Two blocks starting in one window overlap, so
        // a claimed window stands for the block that claimed it.
        std::uint64_t window_;
        std::uint64_t window_count_;
        std::vector<std::uint64_t> bits_;  // allocated at the first claim
    };

    // Where a chain stores a run of a file's bytes in the map.
    struct ChainPiece {
        std::uint32_t start;
        std::uint32_t length;
    };

    // Which pages of the map one reader's fetches have made resident since it
    // last dropped them. Offsets are bytes into the map; spans are [low, high).
    struct MapResidency {
        std::uint64_t counted = 0;  // bytes of pages counted since the last release
        // The run of pages counted last: a fetch that starts inside it counts
        // only what it adds past its end, so reading in offset order counts
        // every page once.
        std::uint64_t run_low = 0;
        std::uint64_t run_high = 0;
        // Every page counted since the last release lies here.
        std::uint64_t touched_low = UINT64_MAX;
        std::uint64_t touched_high = 0;

        void count(std::uint64_t low, std::uint64_t high);
    };

    // A copy of the file's bytes at [low, high), read ahead of fetches that go
    // on in offset order. Where the machine is virtual, the first touch of
    // each mapped page costs about as much as a fault; reading into one
    // buffer used over and over costs only the copy.
    struct ReadAhead {
        std::unique_ptr<std::uint8_t[]> bytes;  // allocated at the first read ahead
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        // The first block of the fetch before: the next one goes on from it
        // when it starts a little further on.
        std::uint64_t last_fetch = UINT64_MAX;

        bool holds(std::uint64_t offset, std::uint64_t length) const {
            return offset >= low && offset <= high && high - offset >= length;
        }
    };

    // What fetching files changes: the blocks claimed, the files whose blocks
    // they are (one bit per directory entry, allocated at the first fetch),
    // and buffers kept from one file to the next to spare an allocation per
    // file (the pieces of the chain traced last, the stored bytes of the
    // compressed file read last).
    struct ReadState {
        explicit ReadState(BlockClaims claims) : claims(std::move(claims)) {}
        BlockClaims claims;
        std::vector<std::uint64_t> claimed_files;
        MapResidency residency;
        ReadAhead ahead;
        std::vector<ChainPiece> pieces;
        std::vector<std::uint8_t> stored;
    };

    DatDatabase(UniqueFd file, MappedFile map, DatHeader header)
        : file_(std::move(file)),
          map_(std::move(map)),
          header_(std::move(header)),
          node_claims_(map_.bytes().size(), header_.block_size),
          own_(node_claims_) {}

    DatResult<void> read_directory();
    DatResult<void> read_node(std::uint32_t offset);
    // What a chain stores: a directory node (by offset) or a file (by id).
    struct ChainOwner {
        bool is_node = false;
        std::uint32_t offset_or_id = 0;
        bool check_claims = true;  // off for a file read again through its own blocks
    };
    DatResult<std::span<const ChainPiece>> trace_chain(ReadState& state, std::uint32_t offset, std::uint32_t length,
                                                       ChainOwner owner) const;
    // Where the `length` bytes at `offset` of the file are: in the state's
    // read-ahead copy when it holds them, else in the map.
    const std::uint8_t* bytes_at(const ReadState& state, std::uint64_t offset, std::uint64_t length) const;
    void copy_pieces(const ReadState& state, std::span<const ChainPiece> pieces, std::uint8_t* destination) const;
    DatResult<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset, std::uint32_t length,
                                                        ChainOwner owner) const;
    // Looks a file up and traces its chain into the state's pieces.
    DatResult<const DatFileEntry*> trace_file(ReadState& state, std::uint32_t file_id) const;
    DatResult<const DatFileEntry*> trace_file_at(ReadState& state, std::size_t index) const;
    DatResult<std::vector<std::uint8_t>> get_file(ReadState& state, std::uint32_t file_id) const;
    DatResult<std::span<std::uint8_t>> read_file_into(ReadState& state, std::uint32_t file_id,
                                                      const ByteRoom& room) const;
    DatResult<std::span<std::uint8_t>> read_traced_file(ReadState& state, const DatFileEntry& entry,
                                                        const ByteRoom& room) const;
    // Counts the pages the chain traced last touched and drops what the
    // state made resident once that passes the budget.
    void account_for_fetch(ReadState& state, std::uint32_t first_block) const;
    void read_ahead_at(ReadState& state, std::uint32_t offset) const;
    void release_mapped_pages(ReadState& state) const;

    UniqueFd file_;  // the file mapped, read from into read-ahead copies
    MappedFile map_;
    DatHeader header_;
    Directory directory_;
    // The blocks of the directory nodes, where every reader starts.
    BlockClaims node_claims_;
    // The state of fetching through the database itself.
    mutable ReadState own_;
};

class DatDatabase::Reader {
public:
    DatResult<std::vector<std::uint8_t>> get_file(std::uint32_t file_id);
    DatResult<std::span<std::uint8_t>> read_file_into(std::uint32_t file_id, const ByteRoom& room);
    // The same for the file at `index` of the directory.
    DatResult<std::span<std::uint8_t>> read_file_at(std::size_t index, const ByteRoom& room);
    // Drops the mapped pages this reader's fetches made resident, and its
    // read-ahead copy: a reader done fetching but kept for
    // readers_share_blocks holds none.
    void release_mapped_pages();

private:
    friend class DatDatabase;
    explicit Reader(const DatDatabase& database);

    const DatDatabase* database_;
    ReadState state_;
};

}  // namespace pak::dat

/*
 * Encodes DAT files, LRS streams and TMA archives for tests, plus a few file and pattern helpers.
 * DatBuilder streams each added file into a SequentialWriter as a chain of blocks and keeps its
 * entry in State; finish then sorts the entries, writes the tree children first, flushes, and
 * fills in the header area that create left as zeros. DatImage does the same kind of layout in
 * memory with offsets chosen by the caller. TmaBuilder collects entries, and layout turns them
 * into data, spans and a sorted index that encode_tma joins behind a computed header.
 */
#include "dat_testing/builders.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/try.hpp"
#include "common/file_io.hpp"

namespace pak::dat::testing {
namespace {

// ---- LRS ----

constexpr std::size_t LRS_MAX_DISTANCE = 0x0FFF;
// A reference costs two bytes, so three matched bytes is the first length that gains anything. It
// also keeps the stored length nibble (length - 2) at 1 or more.
constexpr std::size_t LRS_MIN_MATCH = 3;  // a 2-byte match saves nothing
// The length nibble holds length - 2, so 15 + 2 = 17 is the largest length it can carry. Likewise,
// the 12 bits left for the distance give the limit of 0x0FFF.
constexpr std::size_t LRS_MAX_MATCH = 17;
constexpr std::size_t LRS_HASH_BITS = 13;

// Multiplicative hash of three bytes, keeping the top 13 bits as an index into the 8192 slots of
// last_seen_. It reads bytes[0] to bytes[2], so callers first check that two more bytes follow the
// position. Different triples may share a slot; longest_match compares the real bytes, so a
// collision costs a match but never gives a wrong one.
std::size_t hash3(const std::uint8_t* bytes) {
    const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    return (value * 2654435761u) >> (32 - LRS_HASH_BITS);
}

// Greedy single-pass encoder that remembers just the latest position for each hash slot. For eight
// 'a' bytes it writes the length 8, the flag byte 0x40, the literal 'a', then a reference with
// distance 1 and length 7 as 0x01 0x05: eight bytes in all. The encoder is good for one run, which
// moves the output away.
class LrsEncoder {
public:
    explicit LrsEncoder(std::span<const std::uint8_t> input)
        : input_(input), last_seen_(std::size_t{1} << LRS_HASH_BITS, SIZE_MAX) {
        // Worst case is all literals: the length field, every input byte, and one flag byte for
        // each started group of eight.
        output_.reserve(4 + input.size() + input.size() / 8 + 1);
        const auto length = static_cast<std::uint32_t>(input.size());
        output_.resize(4);
        std::memcpy(output_.data(), &length, 4);
    }

    Bytes run() && {
        std::size_t position = 0;
        while (position < input_.size()) {
            const auto [distance, length] = longest_match(position);
            if (length >= LRS_MIN_MATCH) {
                emit_reference(distance, length);
                // longest_match has already recorded `position` itself, so the loop starts at 1.
                // Without it, later data could not refer back to strings that begin inside this
                // match.
                for (std::size_t skipped = 1; skipped < length; ++skipped) remember(position + skipped);
                position += length;
            } else {
                emit_literal(input_[position]);
                ++position;
            }
        }
        return std::move(output_);
    }

private:
    // The last two positions of the input have no full triple to hash and are left out.
    void remember(std::size_t position) {
        if (position + 2 < input_.size()) last_seen_[hash3(input_.data() + position)] = position;
    }

    // Returns {distance, length}, and also stores `position` in the slot, so it must run once for
    // each token start, in increasing order. The length may come back as 1 or 2, or 0 after a
    // collision, and run then emits a literal. Near the end of the input, where no triple is left,
    // it returns {0, 0}.
    std::pair<std::size_t, std::size_t> longest_match(std::size_t position) {
        if (position + 2 >= input_.size()) return {0, 0};
        std::size_t& slot = last_seen_[hash3(input_.data() + position)];
        // The old value has to be read before the slot is overwritten, or each position would find
        // itself at distance 0.
        const std::size_t candidate = slot;
        slot = position;
        if (candidate == SIZE_MAX || position - candidate > LRS_MAX_DISTANCE) return {0, 0};
        const std::size_t limit = std::min(LRS_MAX_MATCH, input_.size() - position);
        std::size_t length = 0;
        // Overlapping copies are fine: the decoder copies byte by byte.
        while (length < limit && input_[candidate + length] == input_[position + length]) ++length;
        return {position - candidate, length};
    }

    // Opens a new flag byte once the current group has eight tokens. It must run before a token's
    // bytes are pushed, since the flag byte precedes the tokens it describes.
    void start_token() {
        if (tokens_in_group_ == 8) {
            flag_position_ = output_.size();
            output_.push_back(0);
            tokens_in_group_ = 0;
        }
    }

    // Leaves the token's flag bit at 0, which is what marks it as a literal.
    void emit_literal(std::uint8_t byte) {
        start_token();
        output_.push_back(byte);
        ++tokens_in_group_;
    }

    // Sets the token's flag bit, counting from the high bit down, then packs distance and length
    // into two bytes. Distance 0x123 with length 5 becomes 0x23 0x13: the low distance byte, then
    // distance bits 8 to 11 over length - 2. Values beyond the LRS_MAX limits would spill out of
    // their nibbles.
    void emit_reference(std::size_t distance, std::size_t length) {
        start_token();
        output_[flag_position_] |= static_cast<std::uint8_t>(0x80 >> tokens_in_group_);
        output_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
        output_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (length - 2)));
        ++tokens_in_group_;
    }

    std::span<const std::uint8_t> input_;
    // Latest input position for each hash slot; SIZE_MAX means the slot has not been used.
    std::vector<std::size_t> last_seen_;
    Bytes output_;
    // An index and not a pointer, because output_ may reallocate while the group is still being
    // filled.
    std::size_t flag_position_ = 0;
    // Starts at 8, as if a group had just been filled, so the first token opens the first flag
    // byte.
    int tokens_in_group_ = 8;
};

// ---- sequential block writing ----

constexpr std::size_t WRITE_BUFFER_SIZE = 4 << 20;
constexpr std::uint64_t HEADER_END = DatHeader::OFFSET + DatHeader::SIZE;

// Appends to a file through one large buffer.
class SequentialWriter {
public:
    explicit SequentialWriter(UniqueFd file)
        : file_(std::move(file)), buffer_(std::make_unique<std::uint8_t[]>(WRITE_BUFFER_SIZE)) {}

    // Counts buffered bytes as well as written ones, so block offsets are known before the data
    // reaches the file. It uses only the counters and still works after close.
    std::uint64_t position() const { return flushed_ + used_; }
    int descriptor() const { return file_.get(); }

    // A full buffer is flushed only when more bytes arrive, so after append returns there may be
    // up to WRITE_BUFFER_SIZE bytes not yet in the file.
    DatResult<void> append(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (used_ == WRITE_BUFFER_SIZE) {
                PAK_TRY(flush());
            }
            const std::size_t take = std::min(bytes.size(), WRITE_BUFFER_SIZE - used_);
            std::memcpy(buffer_.get() + used_, bytes.data(), take);
            used_ += take;
            bytes = bytes.subspan(take);
        }
        return {};
    }

    DatResult<void> append_zeros(std::size_t count) {
        static const std::array<std::uint8_t, 4096> zeros{};
        while (count > 0) {
            const std::size_t take = std::min(count, zeros.size());
            PAK_TRY(append(std::span(zeros).first(take)));
            count -= take;
        }
        return {};
    }

    DatResult<void> flush() {
        if (auto written = write_all(file_.get(), {buffer_.get(), used_}); !written) {
            return std::unexpected(DatError::io(written.error()));
        }
        // The counters move only after a successful write; together they keep position() the same
        // across a flush.
        flushed_ += used_;
        used_ = 0;
        return {};
    }

    // Does not flush: bytes still in the buffer would be lost, so flush has to come first.
    void close() { file_ = UniqueFd(); }

private:
    UniqueFd file_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t flushed_ = 0;
};

// Most entries a tree of the given height can hold: a node's own entries plus per_node + 1 full
// subtrees. With 2 per node, heights 1, 2 and 3 give 2, 8 and 26. The loop stops once the capacity
// reaches UINT32_MAX, which keeps the 64-bit product from overflowing.
std::uint64_t subtree_capacity(std::uint32_t per_node, std::uint32_t height) {
    std::uint64_t capacity = per_node;
    for (std::uint32_t level = 1; level < height && capacity < UINT32_MAX; ++level) {
        capacity = per_node + (std::uint64_t{per_node} + 1) * capacity;
    }
    return capacity;
}

DatError builder_error(std::string message) { return DatError::other(std::move(message)); }

}  // namespace

Bytes compress_lrs(std::span<const std::uint8_t> input) { return LrsEncoder(input).run(); }

// ---- DatBuilder ----

struct DatBuilder::State {
    // create fills this struct by position, so the order of the fields matters.
    DatBuilderOptions options;
    SequentialWriter writer;
    std::vector<DatFileEntry> entries;
    std::uint32_t node_count = 0;

    // Writes `payload` as consecutive blocks at the end of the file.
    DatResult<std::uint32_t> write_chain(std::span<const std::uint8_t> payload) {
        const std::uint32_t block_size = options.block_size;
        const std::uint32_t payload_size = block_size - 4;
        // Rounds up: with 1024-byte blocks a 1716-byte node needs two blocks of 1020 payload
        // bytes. An empty payload gives zero blocks, and the offset returned is then just where
        // the next chain will start.
        const std::uint64_t blocks = (payload.size() + payload_size - 1) / payload_size;
        const std::uint64_t offset = writer.position();
        // Checked before anything is appended. Next pointers, entry offsets and the header's file
        // size are all 32 bits wide, and the casts below and in finish rely on this limit.
        if (offset + blocks * block_size > UINT32_MAX) return std::unexpected(builder_error("DAT file exceeds 4 GiB"));
        for (std::uint64_t block = 0; block < blocks; ++block) {
            // Can be computed ahead because the blocks of one chain are written back to back with
            // nothing in between.
            const std::uint32_t next =
                block + 1 < blocks ? static_cast<std::uint32_t>(offset + (block + 1) * block_size) : 0;
            std::array<std::uint8_t, 4> pointer{};
            std::memcpy(pointer.data(), &next, 4);
            const auto chunk = payload.subspan(block * payload_size, std::min<std::size_t>(payload_size, payload.size() - block * payload_size));
            PAK_TRY(writer.append(pointer));
            PAK_TRY(writer.append(chunk));
            // Pads the last block to full size, so that the next chain starts on a block boundary
            // again.
            PAK_TRY(writer.append_zeros(payload_size - chunk.size()));
        }
        return static_cast<std::uint32_t>(offset);
    }

    // Writes the subtree of `entries` (sorted by id) children first and
    // returns its root's offset and its depth.
    DatResult<std::pair<std::uint32_t, std::uint32_t>> write_subtree(std::span<const DatFileEntry> entries,
                                                                    std::uint32_t height) {
        const std::uint32_t per_node = options.max_entries_per_node;
        DatNode node;
        std::uint32_t depth = 1;
        // A range that fits in one node becomes a leaf even when more height is allowed. Branches
        // can thus differ in depth, which is why depth is measured from the children and not taken
        // from `height`.
        if (entries.size() <= per_node || height <= 1) {
            node.entries.assign(entries.begin(), entries.end());
        } else {
            const std::uint64_t child_capacity = subtree_capacity(per_node, height - 1);
            // k children of capacity c, with k - 1 separators between them, hold k * (c + 1) - 1
            // entries, so k is (n + 1) / (c + 1) rounded up. With 2 per node, 5 entries and height
            // 2, that is 6 / 3 = 2 children. The lower bound of 2 guarantees at least one
            // separator in an inner node.
            const std::uint64_t children =
                std::clamp<std::uint64_t>((entries.size() + 1 + child_capacity) / (child_capacity + 1), 2, per_node + 1);
            const std::uint64_t in_children = entries.size() - (children - 1);
            std::size_t position = 0;
            for (std::uint64_t child = 0; child < children; ++child) {
                // Spreads the entries evenly, the first children taking one more when there is a
                // remainder. In the example above, 4 entries go 2 and 2 around the separator at
                // index 2. With 1 per node and 2 entries, the second child gets none and its
                // branch stays 0.
                const std::size_t size = in_children / children + (child < in_children % children ? 1 : 0);
                if (size > 0) {
                    PAK_TRY_ASSIGN(const auto written, write_subtree(entries.subspan(position, size), height - 1));
                    node.branches[child] = written.first;
                    depth = std::max(depth, written.second + 1);
                }
                position += size;
                // The entry between two children stays in this node, which keeps the ids in order
                // across child, separator and next child.
                if (child + 1 < children) node.entries.push_back(entries[position++]);
            }
        }
        // The node is written after its children because it stores their offsets, so the root
        // comes last in the file.
        PAK_TRY_ASSIGN(const std::uint32_t offset, write_chain(encode_dat_node(node)));
        ++node_count;
        return std::pair{offset, depth};
    }
};

DatBuilder::DatBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
DatBuilder::DatBuilder(DatBuilder&&) noexcept = default;
DatBuilder& DatBuilder::operator=(DatBuilder&&) noexcept = default;
// The move operations and the destructor are defined here because they need State to be a complete
// type, and the header only declares it. Destroying a builder without finish writes neither the
// buffered bytes nor the directory and header.
DatBuilder::~DatBuilder() = default;

DatResult<DatBuilder> DatBuilder::create(const std::filesystem::path& path, const DatBuilderOptions& options) {
    // Four bytes of each block hold the next pointer, so a smaller size would leave no payload and
    // write_chain would divide by zero.
    if (options.block_size <= 4) return std::unexpected(builder_error("DAT block size must exceed 4"));
    if (options.max_entries_per_node < 1 || options.max_entries_per_node > DAT_NODE_MAX_ENTRIES) {
        return std::unexpected(builder_error("DAT nodes hold 1 to 61 entries"));
    }
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::io(file.error()));
    auto state = std::make_unique<State>(State{options, SequentialWriter(std::move(*file)), {}, 0});
    // Reserves everything before the first data block, header area included, as zeros. finish
    // later overwrites the header part in place.
    PAK_TRY(state->writer.append_zeros(first_block_offset(options.block_size)));
    return DatBuilder(std::move(state));
}

// The entry's size is that of the stored bytes, so for LRS it is the compressed length including
// the four-byte length field. An empty input with lrs_compress still stores those four bytes and
// therefore takes a block.
DatResult<DatFileEntry> DatBuilder::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                             const DatFileOptions& options) {
    DatFileEntry entry;
    entry.id = id;
    entry.bit_flags = options.extra_flags | (options.lrs_compress ? DatFileEntry::FLAG_LRS_COMPRESSED : 0);
    entry.timestamp = options.timestamp;
    entry.version = options.version;
    if (options.lrs_compress) {
        const Bytes stored = compress_lrs(bytes);
        entry.size = static_cast<std::uint32_t>(stored.size());
        return add_stored(entry, stored);
    }
    entry.size = static_cast<std::uint32_t>(bytes.size());
    return add_stored(entry, bytes);
}

// The entry is recorded only after its chain has been appended, so a failed write adds nothing to
// the directory. With empty `stored`, the offset the caller passed in is kept.
DatResult<DatFileEntry> DatBuilder::add_stored(DatFileEntry entry, std::span<const std::uint8_t> stored) {
    if (!stored.empty()) {
        PAK_TRY_ASSIGN(entry.offset, state_->write_chain(stored));
    }
    state_->entries.push_back(entry);
    return entry;
}

DatResult<DatBuildSummary> DatBuilder::finish() && {
    State& state = *state_;
    auto& entries = state.entries;
    // write_subtree cuts the list into ranges and needs it in id order; sorting also puts equal
    // ids side by side for the duplicate check, which runs before any node is written.
    std::sort(entries.begin(), entries.end(),
              [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    const auto duplicate = std::adjacent_find(entries.begin(), entries.end(),
                                              [](const DatFileEntry& a, const DatFileEntry& b) { return a.id == b.id; });
    if (duplicate != entries.end()) {
        return std::unexpected(builder_error(fmt::format("duplicate DAT file id {:#x}", duplicate->id)));
    }

    DatBuildSummary summary;
    // Stays 0 when no file was added, and no node is written in that case.
    std::uint32_t root = 0;
    if (!entries.empty()) {
        std::uint32_t height = 1;
        while (subtree_capacity(state.options.max_entries_per_node, height) < entries.size()) ++height;
        PAK_TRY_ASSIGN(const auto written, state.write_subtree(entries, height));
        root = written.first;
        summary.tree_depth = written.second;
    }
    // Must come before the header is written: the zeros reserved by create may still be in the
    // buffer, and flushing them later would overwrite the header.
    PAK_TRY(state.writer.flush());

    const auto& options = state.options;
    DatHeader& header = summary.header;
    header.magic = options.magic;
    header.block_size = options.block_size;
    header.file_size = static_cast<std::uint32_t>(state.writer.position());
    header.dataset = options.dataset;
    header.subset = options.subset;
    header.root_offset = root;
    header.master_map_id = options.master_map_id;
    header.engine_version = options.engine_version;
    header.game_version = options.game_version;
    header.version_string.assign(options.version_string.begin(), options.version_string.end());
    header.version_minor = options.version_minor;
    // A write at a fixed offset that bypasses the buffer, so it does not change position().
    if (auto written = write_all_at(state.writer.descriptor(), encode_dat_header(header), DatHeader::OFFSET);
        !written) {
        return std::unexpected(DatError::io(written.error()));
    }
    state.writer.close();
    summary.file_length = state.writer.position();
    summary.node_count = state.node_count;
    return summary;
}

// Stops at the first error without calling finish, so the file then has no directory and no
// header.
DatResult<DatBuildSummary> write_dat(const std::filesystem::path& path, const DatBuilderOptions& options,
                                     const std::vector<DatFileSpec>& files) {
    PAK_TRY_ASSIGN(auto builder, DatBuilder::create(path, options));
    for (const auto& file : files) {
        PAK_TRY(builder.add_file(file.id, file.bytes, file.options));
    }
    return std::move(builder).finish();
}

// ---- DAT encoding ----

void put_le32(Bytes& bytes, std::uint64_t offset, std::uint32_t value) { put_le_at(bytes, offset, value); }
void put_le64(Bytes& bytes, std::uint64_t offset, std::uint64_t value) { put_le_at(bytes, offset, value); }

// The field order in the list is the stored layout: 15 fields of 4 bytes, 16 version bytes and the
// minor version make 80 bytes. A version string longer than 16 bytes is cut.
Bytes encode_dat_header(const DatHeader& header) {
    ByteWriter out(DatHeader::SIZE);
    for (const std::uint32_t field : {header.magic, header.block_size, header.file_size, header.dataset,
                                      header.subset, header.free_head, header.free_tail, header.free_count,
                                      header.root_offset, header.new_lru, header.old_lru, header.use_lru,
                                      header.master_map_id, header.engine_version, header.game_version}) {
        out.u32(field);
    }
    const auto version = out.grow(16);
    std::copy_n(header.version_string.begin(), std::min<std::size_t>(16, header.version_string.size()),
                version.begin());
    out.u32(header.version_minor);
    return std::move(out).take();
}

// The order of the calls is the stored order of the fields and differs from a listing that starts
// with the id: the flags come first.
void encode_dat_entry(ByteWriter& out, const DatFileEntry& entry) {
    out.u32(entry.bit_flags).u32(entry.id).u32(entry.offset).u32(entry.size).u32(entry.timestamp).u32(entry.version);
}

// 62 branches, the count and 61 entries of 24 bytes add up to 248 + 4 + 1464 = 1716 bytes. Without
// an override, the count is the full number of entries even if some are dropped: 70 entries give a
// count of 70 and 61 records.
Bytes encode_dat_node(const DatNode& node) {
    ByteWriter out(DAT_NODE_SIZE);
    for (const std::uint32_t branch : node.branches) out.u32(branch);
    out.u32(node.declared_count.value_or(static_cast<std::uint32_t>(node.entries.size())));
    // The cap also keeps the subtraction in the zero fill below from wrapping around.
    const std::size_t fitting = std::min<std::size_t>(node.entries.size(), DAT_NODE_MAX_ENTRIES);
    for (std::size_t i = 0; i < fitting; ++i) encode_dat_entry(out, node.entries[i]);
    out.zeros(DAT_NODE_SIZE - out.size());
    return std::move(out).take();
}

// Rounds the end of the header up to a multiple of the block size: the header ends at 400, so
// 256-byte blocks start at 512 and 1024-byte blocks at 1024.
std::uint64_t first_block_offset(std::uint32_t block_size) {
    return (HEADER_END + block_size - 1) / block_size * block_size;
}

DatHeader make_dat_header(std::uint32_t block_size, std::uint32_t root_offset, std::uint32_t master_map_id) {
    DatHeader header;
    header.magic = 0x5442;
    header.block_size = block_size;
    header.root_offset = root_offset;
    header.master_map_id = master_map_id;
    return header;
}

void DatImage::put_u32(std::uint64_t offset, std::uint32_t value) { put_le_at(bytes_, offset, value); }

// Overwrites what is there and only ever grows the image. `bytes` must not point into this image,
// since the resize may move its storage.
void DatImage::put_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void DatImage::put_header(const DatHeader& header) { put_bytes(DatHeader::OFFSET, encode_dat_header(header)); }

// Payload beyond the block's room is dropped. The image grows to cover the whole block, but a
// shorter payload written over an older block leaves the old tail bytes in place. With a block
// size of 4 or less, only the next pointer is written.
void DatImage::put_block(std::uint64_t offset, std::uint32_t next, std::span<const std::uint8_t> payload) {
    const std::size_t payload_size = block_size_ > 4 ? block_size_ - 4 : 0;
    put_u32(offset, next);
    put_bytes(offset + 4, payload.first(std::min(payload.size(), payload_size)));
    if (bytes_.size() < offset + 4 + payload_size) bytes_.resize(offset + 4 + payload_size);
}

// The block size must exceed 4, because with no payload room `take` would stay 0 and the loop
// would not end. A 1716-byte node in 1024-byte blocks is split into 1020 and 696 bytes, and the
// result is offset + 2048.
std::uint64_t DatImage::put_chain(std::uint64_t offset, std::span<const std::uint8_t> payload) {
    const std::size_t payload_size = block_size_ - 4;
    std::uint64_t block = offset;
    // Runs at least once, so an empty payload still produces one block with next pointer 0, unlike
    // write_chain, which writes none.
    do {
        const std::size_t take = std::min(payload.size(), payload_size);
        const bool last = take == payload.size();
        put_block(block, last ? 0 : static_cast<std::uint32_t>(block + block_size_), payload.first(take));
        payload = payload.subspan(take);
        block += block_size_;
    } while (!payload.empty());
    return block;
}

std::uint64_t DatImage::put_node(std::uint64_t offset, const DatNode& node) {
    return put_chain(offset, encode_dat_node(node));
}

// An offset already on a boundary is returned unchanged: with 1024-byte blocks, 1024 stays 1024
// and 1025 becomes 2048.
std::uint64_t DatImage::align(std::uint64_t offset) const {
    return (offset + block_size_ - 1) / block_size_ * block_size_;
}

DatResult<void> DatImage::write_to(const std::filesystem::path& path) const { return write_file_bytes(path, bytes_); }

// ---- TMA ----

DatResult<void> write_tma(const std::filesystem::path& path, const std::vector<TmaFileSpec>& files) {
    PAK_TRY_ASSIGN(auto writer, TmaStreamWriter::create(path));
    for (const auto& file : files) {
        PAK_TRY(writer.add(file.label, file.file_id, file.type_id, file.bytes));
    }
    return std::move(writer).finish();
}

// The metadata is the four-byte span count plus the spans, and the index starts right after it.
// With 10 data bytes and no spans, the index is at 24 + 10 + 4 = 38. These sums must match the
// order in which encode_tma writes the parts.
TmaHeader tma_header_for(const TmaLayout& layout) {
    TmaHeader header;
    header.entry_count = static_cast<std::uint32_t>(layout.entries.size());
    header.metadata_size = static_cast<std::uint32_t>(4 + TmaNamespaceIndexEntry::SIZE * layout.spans.size());
    header.index_offset = TmaHeader::SIZE + layout.data.size() + header.metadata_size;
    return header;
}

// Writes spans and entries just as the layout holds them, without sorting or checking, so a test
// can alter a layout before encoding it.
Bytes encode_tma(const TmaLayout& layout) {
    ByteWriter out;
    tma_header_for(layout).encode(out);
    out.append(layout.data).u32(static_cast<std::uint32_t>(layout.spans.size()));
    for (const auto& span : layout.spans) span.encode(out);
    for (const auto& entry : layout.entries) entry.encode(out);
    return std::move(out).take();
}

// Shorter labels are padded with zeros and longer ones are cut to the field size. A label that
// fills the field leaves no terminating zero.
ResourceNamespace::Field namespace_field(std::string_view label) {
    ResourceNamespace::Field field{};
    std::memcpy(field.data(), label.data(), std::min(label.size(), field.size()));
    return field;
}

Bytes zstd_frame(std::span<const std::uint8_t> bytes, bool record_content_size) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, record_content_size ? 1 : 0);
    Bytes frame(ZSTD_compressBound(bytes.size()));
    std::size_t size = 0;
    if (record_content_size) {
        size = ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size());
    } else {
        // A streamed frame whose total is not known when it starts.
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        // Feeding the input with ZSTD_e_continue first starts the frame before its end is
        // announced. If the first call used ZSTD_e_end, zstd could take the input size as the
        // known total.
        ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
        while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) > 0) {
        }
        size = out.pos;
    }
    ZSTD_freeCCtx(context);
    // An error from the one-shot call becomes an empty result, which cannot be mistaken for a
    // frame because a real one has at least a header.
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

TmaBuilder& TmaBuilder::add(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes,
                            std::uint8_t extra_flags) {
    return add_stored(label, file_id, bytes, static_cast<std::uint32_t>(bytes.size()), extra_flags);
}

// Records the uncompressed length as the size, while comp_size is later taken from the length of
// the frame.
TmaBuilder& TmaBuilder::add_compressed(std::string_view label, std::uint32_t file_id,
                                       std::span<const std::uint8_t> bytes, std::uint8_t extra_flags) {
    return add_stored(label, file_id, zstd_frame(bytes), static_cast<std::uint32_t>(bytes.size()),
                      static_cast<std::uint8_t>(TMA_FLAG_COMPRESSED | extra_flags));
}

TmaBuilder& TmaBuilder::add_stored(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> stored,
                                   std::uint32_t recorded_size, std::uint8_t flags) {
    return add_with_field(namespace_field(label), file_id, stored, recorded_size, flags);
}

// The other add methods all end here. It copies the stored bytes, so the temporary frame from
// add_compressed may go away; the entry's offset is left for layout to fill in.
TmaBuilder& TmaBuilder::add_with_field(const ResourceNamespace::Field& field, std::uint32_t file_id,
                                       std::span<const std::uint8_t> stored, std::uint32_t recorded_size,
                                       std::uint8_t flags) {
    TmaEntry entry;
    entry.namespace_field = field;
    entry.file_id = file_id;
    entry.size = recorded_size;
    entry.comp_size = static_cast<std::uint32_t>(stored.size());
    entry.flags = flags;
    pending_.push_back(Pending{field, entry, Bytes(stored.begin(), stored.end())});
    return *this;
}

// Works on copies of the pending entries, so it can be called repeatedly and more entries can be
// added in between.
TmaLayout TmaBuilder::layout() const {
    TmaLayout layout;
    // Data in the order added, the index sorted, as the stream writer lays them out.
    for (const auto& pending : pending_) {
        TmaEntry entry = pending.entry;
        // The offset is fixed before sorting, so each record still points to its own data after it
        // moves within the index.
        entry.offset = TmaHeader::SIZE + layout.data.size();
        layout.data.insert(layout.data.end(), pending.stored.begin(), pending.stored.end());
        layout.entries.push_back(entry);
    }
    // Being stable, the sort keeps entries with the same field and file id in the order they were
    // added; such duplicates are not removed.
    std::stable_sort(layout.entries.begin(), layout.entries.end(), [](const TmaEntry& a, const TmaEntry& b) {
        if (a.namespace_field != b.namespace_field) return a.namespace_field < b.namespace_field;
        return a.file_id < b.file_id;
    });
    for (std::size_t position = 0; position < layout.entries.size(); ++position) {
        const auto& field = layout.entries[position].namespace_field;
        // Sorting has made equal fields adjacent, so a change of field starts a new span. Entries
        // added as b, a, b sort to a, b, b and give the spans a (first 0, count 1) and b (first 1,
        // count 2).
        if (layout.spans.empty() || layout.spans.back().namespace_field != field) {
            layout.spans.push_back({field, static_cast<std::uint32_t>(position), 0});
        }
        ++layout.spans.back().entry_count;
    }
    return layout;
}

DatResult<void> TmaBuilder::write_to(const std::filesystem::path& path) const { return write_file_bytes(path, bytes()); }

// ---- files ----

DatResult<Bytes> read_file_bytes(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    auto length = file_length(file->get());
    if (!length) return std::unexpected(DatError::io(length.error()));
    Bytes bytes(*length);
    if (auto read = read_exact_at(file->get(), bytes, 0); !read) return std::unexpected(DatError::io(read.error()));
    return bytes;
}

DatResult<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    if (auto written = write_all(file->get(), bytes); !written) return std::unexpected(DatError::io(written.error()));
    return {};
}

// Loads the whole file, changes the copy in memory and writes everything back, so the cost grows
// with the size of the file.
DatResult<void> patch_u32(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t value) {
    PAK_TRY_ASSIGN(auto bytes, read_file_bytes(path));
    put_le_at(bytes, offset, value);
    return write_file_bytes(path, bytes);
}

// A xorshift generator on 32-bit unsigned values, so the same arguments give the same bytes on
// every platform. The added constant gives seed 0 a nonzero start; from a zero state, xorshift
// would yield only zeros.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed, bool compressible) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Compressible output repeats each letter three times and cycles every 30 bytes, with a
        // byte raised by one whenever the state is divisible by 7. Seed 0 starts with three 't'
        // then three 'e', apart from such bumps. Otherwise, the top byte of the state is used.
        bytes[i] = compressible ? static_cast<std::uint8_t>("tessmarrow"[(i / 3 + seed) % 10] + (state % 7 == 0))
                                : static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pak-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern`, so the real path is known only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fmt::print(stderr, "cannot create a temporary directory under {}\n", pattern);
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pak::dat::testing

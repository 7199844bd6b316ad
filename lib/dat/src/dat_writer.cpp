#include "dat/dat_writer.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/try.hpp"
#include "dat/lrs.hpp"

namespace pak::dat {
namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 4 << 20;
constexpr std::uint64_t HEADER_END = DatHeader::OFFSET + DatHeader::SIZE;

// Appends to a file through one large buffer.
class SequentialWriter {
public:
    explicit SequentialWriter(UniqueFd file)
        : file_(std::move(file)), buffer_(std::make_unique<std::uint8_t[]>(WRITE_BUFFER_SIZE)) {}

    std::uint64_t position() const { return flushed_ + used_; }
    int descriptor() const { return file_.get(); }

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
        flushed_ += used_;
        used_ = 0;
        return {};
    }

    void close() { file_ = UniqueFd(); }

private:
    UniqueFd file_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t flushed_ = 0;
};

std::uint64_t subtree_capacity(std::uint32_t per_node, std::uint32_t height) {
    std::uint64_t capacity = per_node;
    for (std::uint32_t level = 1; level < height && capacity < UINT32_MAX; ++level) {
        capacity = per_node + (std::uint64_t{per_node} + 1) * capacity;
    }
    return capacity;
}

DatError builder_error(std::string message) { return DatError::other(std::move(message)); }

}  // namespace

struct DatBuilder::State {
    DatBuilderOptions options;
    SequentialWriter writer;
    std::vector<DatFileEntry> entries;
    std::uint32_t node_count = 0;

    // Writes `payload` as consecutive blocks at the end of the file.
    DatResult<std::uint32_t> write_chain(std::span<const std::uint8_t> payload) {
        const std::uint32_t block_size = options.block_size;
        const std::uint32_t payload_size = block_size - 4;
        const std::uint64_t blocks = (payload.size() + payload_size - 1) / payload_size;
        const std::uint64_t offset = writer.position();
        if (offset + blocks * block_size > UINT32_MAX) return std::unexpected(builder_error("DAT file exceeds 4 GiB"));
        for (std::uint64_t block = 0; block < blocks; ++block) {
            const std::uint32_t next =
                block + 1 < blocks ? static_cast<std::uint32_t>(offset + (block + 1) * block_size) : 0;
            std::array<std::uint8_t, 4> pointer{};
            std::memcpy(pointer.data(), &next, 4);
            const auto chunk = payload.subspan(block * payload_size, std::min<std::size_t>(payload_size, payload.size() - block * payload_size));
            PAK_TRY(writer.append(pointer));
            PAK_TRY(writer.append(chunk));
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
        if (entries.size() <= per_node || height <= 1) {
            node.entries.assign(entries.begin(), entries.end());
        } else {
            const std::uint64_t child_capacity = subtree_capacity(per_node, height - 1);
            const std::uint64_t children =
                std::clamp<std::uint64_t>((entries.size() + 1 + child_capacity) / (child_capacity + 1), 2, per_node + 1);
            const std::uint64_t in_children = entries.size() - (children - 1);
            std::size_t position = 0;
            for (std::uint64_t child = 0; child < children; ++child) {
                const std::size_t size = in_children / children + (child < in_children % children ? 1 : 0);
                if (size > 0) {
                    PAK_TRY_ASSIGN(const auto written, write_subtree(entries.subspan(position, size), height - 1));
                    node.branches[child] = written.first;
                    depth = std::max(depth, written.second + 1);
                }
                position += size;
                if (child + 1 < children) node.entries.push_back(entries[position++]);
            }
        }
        PAK_TRY_ASSIGN(const std::uint32_t offset, write_chain(encode_dat_node(node)));
        ++node_count;
        return std::pair{offset, depth};
    }
};

DatBuilder::DatBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
DatBuilder::DatBuilder(DatBuilder&&) noexcept = default;
DatBuilder& DatBuilder::operator=(DatBuilder&&) noexcept = default;
DatBuilder::~DatBuilder() = default;

DatResult<DatBuilder> DatBuilder::create(const std::filesystem::path& path, const DatBuilderOptions& options) {
    if (options.block_size <= 4) return std::unexpected(builder_error("DAT block size must exceed 4"));
    if (options.max_entries_per_node < 1 || options.max_entries_per_node > DAT_NODE_MAX_ENTRIES) {
        return std::unexpected(builder_error("DAT nodes hold 1 to 61 entries"));
    }
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::io(file.error()));
    auto state = std::make_unique<State>(State{options, SequentialWriter(std::move(*file)), {}, 0});
    PAK_TRY(state->writer.append_zeros(first_block_offset(options.block_size)));
    return DatBuilder(std::move(state));
}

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
    std::sort(entries.begin(), entries.end(),
              [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    const auto duplicate = std::adjacent_find(entries.begin(), entries.end(),
                                              [](const DatFileEntry& a, const DatFileEntry& b) { return a.id == b.id; });
    if (duplicate != entries.end()) {
        return std::unexpected(builder_error(fmt::format("duplicate DAT file id {:#x}", duplicate->id)));
    }

    DatBuildSummary summary;
    std::uint32_t root = 0;
    if (!entries.empty()) {
        std::uint32_t height = 1;
        while (subtree_capacity(state.options.max_entries_per_node, height) < entries.size()) ++height;
        PAK_TRY_ASSIGN(const auto written, state.write_subtree(entries, height));
        root = written.first;
        summary.tree_depth = written.second;
    }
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
    if (auto written = write_all_at(state.writer.descriptor(), encode_dat_header(header), DatHeader::OFFSET);
        !written) {
        return std::unexpected(DatError::io(written.error()));
    }
    state.writer.close();
    summary.file_length = state.writer.position();
    summary.node_count = state.node_count;
    return summary;
}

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

void encode_dat_entry(ByteWriter& out, const DatFileEntry& entry) {
    out.u32(entry.bit_flags).u32(entry.id).u32(entry.offset).u32(entry.size).u32(entry.timestamp).u32(entry.version);
}

Bytes encode_dat_node(const DatNode& node) {
    ByteWriter out(DAT_NODE_SIZE);
    for (const std::uint32_t branch : node.branches) out.u32(branch);
    out.u32(node.declared_count.value_or(static_cast<std::uint32_t>(node.entries.size())));
    const std::size_t fitting = std::min<std::size_t>(node.entries.size(), DAT_NODE_MAX_ENTRIES);
    for (std::size_t i = 0; i < fitting; ++i) encode_dat_entry(out, node.entries[i]);
    out.zeros(DAT_NODE_SIZE - out.size());
    return std::move(out).take();
}

std::uint64_t first_block_offset(std::uint32_t block_size) {
    return (HEADER_END + block_size - 1) / block_size * block_size;
}

}  // namespace pak::dat

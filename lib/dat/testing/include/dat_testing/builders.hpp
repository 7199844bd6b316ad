#pragma once

// Writers of DAT files and TMA archives for tests and fuzz seed corpora:
// valid files built the way the game and this system lay them out (through
// the library's own writers), plus low-level pieces for writing deliberately
// broken ones.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_writer.hpp"
#include "dat/archive.hpp"
#include "dat/database.hpp"
#include "dat/dat_writer.hpp"
#include "dat/lrs.hpp"
#include "dat/error.hpp"

namespace pak::dat::testing {

using Bytes = std::vector<std::uint8_t>;

// ---- DAT files ----

struct DatFileSpec {
    std::uint32_t id = 0;
    Bytes bytes;
    DatFileOptions options;
};

// A whole DAT file from a list of files.
DatResult<DatBuildSummary> write_dat(const std::filesystem::path& path, const DatBuilderOptions& options,
                                     const std::vector<DatFileSpec>& files);

// A DAT file under construction in memory, byte by byte, for malformed files.
// Every put grows the image as needed (with zero bytes).
class DatImage {
public:
    explicit DatImage(std::uint32_t block_size) : block_size_(block_size) {}

    std::uint32_t block_size() const { return block_size_; }
    Bytes& bytes() { return bytes_; }
    const Bytes& bytes() const { return bytes_; }

    void put_u32(std::uint64_t offset, std::uint32_t value);
    void put_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // The header at 0x140; its block_size is whatever `header` says.
    void put_header(const DatHeader& header);
    // One block: its next pointer, then up to block_size - 4 payload bytes.
    void put_block(std::uint64_t offset, std::uint32_t next, std::span<const std::uint8_t> payload);
    // `payload` as a chain of consecutive blocks from `offset`, the last
    // block's next pointer 0. Returns the offset just past the chain.
    std::uint64_t put_chain(std::uint64_t offset, std::span<const std::uint8_t> payload);
    // A node as a chain at `offset`; returns the offset just past it.
    std::uint64_t put_node(std::uint64_t offset, const DatNode& node);
    // The offset of the first block boundary at or after `offset`.
    std::uint64_t align(std::uint64_t offset) const;

    DatResult<void> write_to(const std::filesystem::path& path) const;

private:
    std::uint32_t block_size_;
    Bytes bytes_;
};

// A header for a DatImage with the given block size and root.
DatHeader make_dat_header(std::uint32_t block_size, std::uint32_t root_offset, std::uint32_t master_map_id = 0);

// ---- TMA archives ----

struct TmaFileSpec {
    std::string label;
    std::uint32_t file_id = 0;
    Bytes bytes;
    std::uint32_t type_id = 0;
};

// An archive written by TmaStreamWriter from a list of files.
DatResult<void> write_tma(const std::filesystem::path& path, const std::vector<TmaFileSpec>& files);

// The parts of an archive before encoding: entry data (placed from offset
// 24), the namespace spans and the index records, in file order.
struct TmaLayout {
    Bytes data;
    std::vector<TmaNamespaceIndexEntry> spans;
    std::vector<TmaEntry> entries;
};

// header | data | span count | spans | index, with a header that matches.
Bytes encode_tma(const TmaLayout& layout);

// The header encode_tma writes for `layout`.
TmaHeader tma_header_for(const TmaLayout& layout);

// Builds TMA layouts entry by entry, with full control over what is stored:
// raw or compressed bytes, a recorded size or flags that lie, a namespace
// field that is not a valid namespace. `layout` sorts the entries by
// namespace field and file id and derives the spans, as the writer does.
class TmaBuilder {
public:
    // The bytes stored raw (comp_size = size = bytes.size()).
    TmaBuilder& add(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes,
                    std::uint8_t extra_flags = 0);
    // The bytes as one zstd frame at level 3, flag 0x01.
    TmaBuilder& add_compressed(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes,
                               std::uint8_t extra_flags = 0);
    // Exactly `stored` under the given recorded size and flags.
    TmaBuilder& add_stored(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> stored,
                           std::uint32_t recorded_size, std::uint8_t flags);
    // Like add, but with a raw 32-byte namespace field in the index record.
    TmaBuilder& add_with_field(const ResourceNamespace::Field& field, std::uint32_t file_id,
                               std::span<const std::uint8_t> stored, std::uint32_t recorded_size, std::uint8_t flags);

    TmaLayout layout() const;
    Bytes bytes() const { return encode_tma(layout()); }
    DatResult<void> write_to(const std::filesystem::path& path) const;

private:
    struct Pending {
        ResourceNamespace::Field field;
        TmaEntry entry;
        Bytes stored;
    };
    std::vector<Pending> pending_;
};

// A 32-byte namespace field holding `label` (no validation).
ResourceNamespace::Field namespace_field(std::string_view label);

// One zstd frame of `bytes` at level 3, with or without the content size in its header.
Bytes zstd_frame(std::span<const std::uint8_t> bytes, bool record_content_size = true);

// ---- files ----

DatResult<Bytes> read_file_bytes(const std::filesystem::path& path);
DatResult<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Overwrites 4 little-endian bytes at `offset` of an existing file.
DatResult<void> patch_u32(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t value);

// Little-endian stores into a byte buffer that grows as needed.
void put_le32(Bytes& bytes, std::uint64_t offset, std::uint32_t value);
void put_le64(Bytes& bytes, std::uint64_t offset, std::uint64_t value);

// Deterministic bytes for tests: `size` bytes from a seed, compressible or not.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed, bool compressible = false);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the value goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace pak::dat::testing

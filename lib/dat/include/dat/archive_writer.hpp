#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dat/archive_format.hpp"
#include "dat/error.hpp"
#include "dat/namespace.hpp"
#include "common/file_io.hpp"

namespace pak::dat {

// Writes a TMA archive in one forward pass: entry data goes to disk as each
// file is added; only the 60-byte index records stay in memory until
// `finish` appends the metadata and index and rewrites the header.
class TmaStreamWriter {
public:
    TmaStreamWriter(TmaStreamWriter&&) noexcept;
    TmaStreamWriter& operator=(TmaStreamWriter&&) noexcept;
    ~TmaStreamWriter();

    // Creates or truncates the file and writes a provisional header.
    static DatResult<TmaStreamWriter> create(const std::filesystem::path& path);

    // Stores one file, as a zstd frame when that is strictly smaller.
    DatResult<void> add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                        std::span<const std::uint8_t> bytes);

    // Writes the metadata, the sorted index and the final header, then closes the file.
    DatResult<void> finish() &&;

private:
    struct Pair {
        ResourceNamespace namespace_id;
        std::uint32_t file_id;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct PairHash {
        std::size_t operator()(const Pair& pair) const noexcept;
    };
    struct Compressor;

    explicit TmaStreamWriter(UniqueFd file);

    DatResult<void> write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                std::span<const std::uint8_t> bytes);
    DatResult<void> write_metadata(const std::vector<TmaNamespaceIndexEntry>& spans);
    DatResult<void> write_index();

    UniqueFd file_;
    std::vector<TmaEntry> entries_;
    std::unordered_set<Pair, PairHash> added_;
    std::unique_ptr<Compressor> compressor_;
};

}  // namespace pak::dat

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "client/manifest_document.hpp"
#include "client/source.hpp"

namespace pak::dat {
class TmaReader;
}

namespace pak::client {

// One entry of a boot pack's index.
struct BootPackEntry {
    EntryKey key;
    std::uint64_t size = 0;  // of the entry's bytes once decompressed
};

// Why an index entry cannot be taken: `Unreadable` ends the index (nothing
// after it can be trusted), `BadNamespace` concerns only that entry.
struct BootPackEntryError {
    enum class Kind { Unreadable, BadNamespace };

    Kind kind = Kind::Unreadable;
    std::string message;
};

// A fetched boot pack read as a client reads it: its index, and the bytes
// of any entry it holds.
class BootPackReader {
public:
    ~BootPackReader();
    BootPackReader(BootPackReader&&) noexcept;
    BootPackReader& operator=(BootPackReader&&) noexcept;

    // A Format error, the reason the archive cannot be opened; the reader
    // does not know where the bytes came from, so the caller names them.
    static std::expected<BootPackReader, ClientError> open(Bytes bytes);

    std::uint32_t entry_count() const;
    std::expected<BootPackEntry, BootPackEntryError> entry_at(std::uint32_t index) const;
    // An entry's bytes, or a Format error that names no path, as `open`.
    std::expected<Bytes, ClientError> bytes_of(const EntryKey& key) const;

private:
    explicit BootPackReader(std::unique_ptr<dat::TmaReader> reader);

    std::unique_ptr<dat::TmaReader> reader_;
};

}  // namespace pak::client

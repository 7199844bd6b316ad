/*
 * Reads a boot pack held wholly in memory. Opening parses the bytes as an archive; entries are
 * then listed by index as key and size, and content is fetched by such a key. Archive errors are
 * reduced to their display text here, so callers deal only with the client's error types.
 */
#include "client/boot_pack.hpp"

#include "dat/archive.hpp"

namespace pak::client {

BootPackReader::BootPackReader(std::unique_ptr<dat::TmaReader> reader) : reader_(std::move(reader)) {}
// Defaulted here, where dat::TmaReader is a complete type, as unique_ptr needs in order to delete
// it.
BootPackReader::~BootPackReader() = default;
BootPackReader::BootPackReader(BootPackReader&&) noexcept = default;
BootPackReader& BootPackReader::operator=(BootPackReader&&) noexcept = default;

std::expected<BootPackReader, ClientError> BootPackReader::open(Bytes bytes) {
    auto reader = dat::TmaReader::from_source(std::make_unique<dat::MemorySource>(std::move(bytes)));
    if (!reader) return std::unexpected(ClientError::of(ClientError::Kind::Format, reader.error().display()));
    return BootPackReader(std::make_unique<dat::TmaReader>(std::move(*reader)));
}

std::uint32_t BootPackReader::entry_count() const { return reader_->entry_count(); }

// The two failures stay apart: Unreadable when the record itself cannot be read, BadNamespace when
// it can but its namespace id cannot be resolved.
std::expected<BootPackEntry, BootPackEntryError> BootPackReader::entry_at(std::uint32_t index) const {
    auto record = reader_->read_entry_at(index);
    if (!record) {
        return std::unexpected(BootPackEntryError{BootPackEntryError::Kind::Unreadable, record.error().display()});
    }
    auto namespace_id = record->namespace_id();
    if (!namespace_id) {
        return std::unexpected(BootPackEntryError{BootPackEntryError::Kind::BadNamespace, namespace_id.error().display()});
    }
    return BootPackEntry{EntryKey{std::string(namespace_id->as_str()), record->file_id}, record->size};
}

std::expected<Bytes, ClientError> BootPackReader::bytes_of(const EntryKey& key) const {
    auto bytes = reader_->get_file_in_namespace(key.label, key.file_id);
    if (!bytes) return std::unexpected(ClientError::of(ClientError::Kind::Format, bytes.error().display()));
    return std::move(*bytes);
}

}  // namespace pak::client

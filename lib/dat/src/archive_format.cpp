#include "dat/archive_format.hpp"

#include <cstring>

#include "common/record_reader.hpp"

namespace pak::dat {
namespace {

template <std::size_t N>
RecordResult<std::array<std::uint8_t, N>> read_bytes(ByteCursor& cursor) {
    if (cursor.remaining() < N) return std::unexpected(RecordError::end_of_input());
    std::array<std::uint8_t, N> bytes{};
    std::memcpy(bytes.data(), cursor.bytes().data() + cursor.position(), N);
    cursor.skip(N);
    return bytes;
}

// Appends little-endian fields to a fixed-size record.
template <std::size_t N>
class RecordEncoder {
public:
    template <class T>
    RecordEncoder& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(bytes_.data() + position_, &value, sizeof value);
        position_ += sizeof value;
        return *this;
    }
    std::array<std::uint8_t, N> done() const { return bytes_; }

private:
    std::array<std::uint8_t, N> bytes_{};
    std::size_t position_ = 0;
};

}  // namespace

RecordResult<TmaHeader> TmaHeader::read(ByteCursor& cursor) {
    TmaHeader header;
    RecordReader reader(cursor, "TmaHeader");
    reader.field("magic", header.magic, read_bytes<4>);
    reader.field("version", header.version, read_u32);
    reader.field("entry_count", header.entry_count, read_u32);
    reader.field("index_offset", header.index_offset, read_u64);
    reader.field("metadata_size", header.metadata_size, read_u32);
    return reader.finish(header);
}

std::array<std::uint8_t, TmaHeader::SIZE> TmaHeader::encode() const {
    return RecordEncoder<SIZE>().put(magic).put(version).put(entry_count).put(index_offset).put(metadata_size).done();
}

RecordResult<TmaNamespaceIndexEntry> TmaNamespaceIndexEntry::read(ByteCursor& cursor) {
    TmaNamespaceIndexEntry span;
    RecordReader reader(cursor, "TmaNamespaceIndexEntry");
    reader.field("namespace", span.namespace_field, read_bytes<ResourceNamespace::SIZE>);
    reader.field("start_index", span.start_index, read_u32);
    reader.field("entry_count", span.entry_count, read_u32);
    return reader.finish(span);
}

std::array<std::uint8_t, TmaNamespaceIndexEntry::SIZE> TmaNamespaceIndexEntry::encode() const {
    return RecordEncoder<SIZE>().put(namespace_field).put(start_index).put(entry_count).done();
}

RecordResult<TmaEntry> TmaEntry::read(ByteCursor& cursor) {
    TmaEntry entry;
    RecordReader reader(cursor, "TmaEntry");
    reader.field("namespace", entry.namespace_field, read_bytes<ResourceNamespace::SIZE>);
    reader.field("file_id", entry.file_id, read_u32);
    reader.field("type_id", entry.type_id, read_u32);
    reader.field("offset", entry.offset, read_u64);
    reader.field("size", entry.size, read_u32);
    reader.field("comp_size", entry.comp_size, read_u32);
    reader.field("flags", entry.flags, read_u8);
    reader.field("storage_id", entry.storage_id, read_u8);
    reader.field("reserved", entry.reserved, read_u16);
    return reader.finish(entry);
}

std::array<std::uint8_t, TmaEntry::SIZE> TmaEntry::encode() const {
    return RecordEncoder<SIZE>()
        .put(namespace_field)
        .put(file_id)
        .put(type_id)
        .put(offset)
        .put(size)
        .put(comp_size)
        .put(flags)
        .put(storage_id)
        .put(reserved)
        .done();
}

DatResult<ResourceNamespace> TmaEntry::namespace_id() const { return ResourceNamespace::from_bytes(namespace_field); }

}  // namespace pak::dat

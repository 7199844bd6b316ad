/*
 * Converts the fixed-size records of a TMA archive (header, namespace spans, index entries)
 * between bytes and structs. Reading pulls fields from a ByteCursor through a RecordReader;
 * writing appends them to a ByteWriter, and the encode overloads that return an array wrap the
 * appending ones. The field order in a read and its encode is the on-disk layout, so the two must
 * change together.
 */
#include "dat/archive_format.hpp"

#include <algorithm>
#include <cstring>

#include "common/record_reader.hpp"

namespace pak::dat {
namespace {

template <std::size_t N>
RecordResult<std::array<std::uint8_t, N>> read_bytes(ByteCursor& cursor) {
    // The length check comes before the memcpy, so a short input gives end_of_input and leaves the
    // cursor where it was.
    if (cursor.remaining() < N) return std::unexpected(RecordError::end_of_input());
    std::array<std::uint8_t, N> bytes{};
    std::memcpy(bytes.data(), cursor.bytes().data() + cursor.position(), N);
    cursor.skip(N);
    return bytes;
}

// A fixed-size record as an array, from its appending encoder.
template <class Record>
std::array<std::uint8_t, Record::SIZE> encode_record(const Record& record) {
    ByteWriter out(Record::SIZE);
    record.encode(out);
    std::array<std::uint8_t, Record::SIZE> bytes{};
    // The min keeps the copy inside both buffers; a record that encoded fewer than SIZE bytes
    // would leave a zero tail.
    std::copy_n(out.bytes().begin(), std::min(out.size(), bytes.size()), bytes.begin());
    return bytes;
}

}  // namespace

// Takes 4 + 4 + 4 + 8 + 4 = 24 bytes of fields without judging them; TmaReader::from_source checks
// magic and version afterwards.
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

void TmaHeader::encode(ByteWriter& out) const {
    out.append(magic).u32(version).u32(entry_count).u64(index_offset).u32(metadata_size);
}

std::array<std::uint8_t, TmaHeader::SIZE> TmaHeader::encode() const { return encode_record(*this); }

// start_index and entry_count are in index entries, not bytes.
RecordResult<TmaNamespaceIndexEntry> TmaNamespaceIndexEntry::read(ByteCursor& cursor) {
    TmaNamespaceIndexEntry span;
    RecordReader reader(cursor, "TmaNamespaceIndexEntry");
    reader.field("namespace", span.namespace_field, read_bytes<ResourceNamespace::SIZE>);
    reader.field("start_index", span.start_index, read_u32);
    reader.field("entry_count", span.entry_count, read_u32);
    return reader.finish(span);
}

void TmaNamespaceIndexEntry::encode(ByteWriter& out) const {
    out.append(namespace_field).u32(start_index).u32(entry_count);
}

std::array<std::uint8_t, TmaNamespaceIndexEntry::SIZE> TmaNamespaceIndexEntry::encode() const {
    return encode_record(*this);
}

// The fields after the namespace take 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2 = 28 bytes. size is the
// decoded length, comp_size the length stored at offset.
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

void TmaEntry::encode(ByteWriter& out) const {
    out.append(namespace_field).u32(file_id).u32(type_id).u64(offset).u32(size).u32(comp_size);
    out.u8(flags).u8(storage_id).u16(reserved);
}

std::array<std::uint8_t, TmaEntry::SIZE> TmaEntry::encode() const { return encode_record(*this); }

// read keeps the raw field, so an invalid namespace shows up here rather than while decoding.
DatResult<ResourceNamespace> TmaEntry::namespace_id() const { return ResourceNamespace::from_bytes(namespace_field); }

}  // namespace pak::dat

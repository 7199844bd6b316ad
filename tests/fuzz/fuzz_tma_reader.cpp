// A whole TMA archive held in memory: open and validate, then every index
// record read and looked up by its namespace and file id. Where the index is
// well formed enough for the binary search to find a record (the record lies
// in the span of its own namespace, whose file ids strictly increase), the
// lookup must return that record's bytes exactly as a plain read and a
// one-shot zstd decompression into a buffer of the recorded size give them.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dat/archive.hpp"

namespace {

using namespace pak::dat;
using Bytes = std::vector<std::uint8_t>;

// Larger recorded sizes are not decompressed by the reference.
constexpr std::uint32_t MAX_REFERENCE_SIZE = 16u << 20;

// The bytes of one record, or the kind of error reading them must give.
std::optional<std::variant<Bytes, DatError::Kind>> reference_data(std::span<const std::uint8_t> file,
                                                                  const TmaEntry& entry) {
    if (entry.offset > file.size() || file.size() - entry.offset < entry.comp_size) return DatError::Kind::Corruption;
    const auto stored = file.subspan(entry.offset, entry.comp_size);
    if ((entry.flags & TMA_FLAG_COMPRESSED) == 0) return Bytes(stored.begin(), stored.end());
    if (entry.size > MAX_REFERENCE_SIZE) return std::nullopt;
    Bytes output(entry.size);
    const std::size_t produced = ZSTD_decompress(output.data(), output.size(), stored.data(), stored.size());
    if (ZSTD_isError(produced)) return DatError::Kind::DecompressionFailed;
    if (produced != entry.size) return DatError::Kind::Corruption;
    return output;
}

// The span of the record at `index`, if the binary search can find the record
// in it: the span is the record's own namespace and its ids strictly increase.
bool findable(const TmaReader& reader, const std::vector<TmaEntry>& entries, std::uint32_t index) {
    for (const auto& span : reader.namespace_spans()) {
        if (index < span.start_index || index - span.start_index >= span.entry_count) continue;
        if (span.namespace_field != entries[index].namespace_field) return false;
        for (std::uint32_t at = span.start_index + 1; at < span.start_index + span.entry_count; ++at) {
            if (entries[at - 1].file_id >= entries[at].file_id) return false;
        }
        return true;
    }
    return false;
}

void check_lookup(const TmaReader& reader, std::span<const std::uint8_t> file, const std::vector<TmaEntry>& entries,
                  std::uint32_t index) {
    const TmaEntry& entry = entries[index];
    auto namespace_id = entry.namespace_id();
    if (!namespace_id) {
        (void)namespace_id.error().display();
        return;
    }
    const auto bytes = reader.get_file_in_namespace(namespace_id->as_str(), entry.file_id);
    if (!bytes) (void)bytes.error().display();
    if (!findable(reader, entries, index)) return;
    const auto expected = reference_data(file, entry);
    if (!expected) return;
    if (const auto* data = std::get_if<Bytes>(&*expected)) {
        if (!bytes || *bytes != *data) __builtin_trap();
    } else if (bytes || bytes.error().kind() != std::get<DatError::Kind>(*expected)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    auto reader = TmaReader::from_source(std::make_unique<MemorySource>(Bytes(data, data + size)));
    if (!reader) {
        (void)reader.error().display();
        return 0;
    }
    // Validation guarantees the whole index lies inside the input.
    if (std::uint64_t{reader->entry_count()} * TmaEntry::SIZE > size) __builtin_trap();
    std::vector<TmaEntry> entries;
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) {
        auto entry = reader->read_entry_at(index);
        if (!entry) __builtin_trap();
        entries.push_back(*entry);
    }
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) check_lookup(*reader, file, entries, index);
    return 0;
}

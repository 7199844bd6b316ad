// A whole TMA archive held in memory: open and validate, then every index
// record read and looked up by its namespace and file id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dat/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pak::dat;
    auto source = std::make_unique<MemorySource>(std::vector<std::uint8_t>(data, data + size));
    auto reader = TmaReader::from_source(std::move(source));
    if (!reader) {
        (void)reader.error().display();
        return 0;
    }
    // Validation guarantees the index lies inside the input.
    if (std::uint64_t{reader->entry_count()} * TmaEntry::SIZE > size) __builtin_trap();
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) {
        auto entry = reader->read_entry_at(index);
        if (!entry) __builtin_trap();
        auto namespace_id = entry->namespace_id();
        if (!namespace_id) {
            (void)namespace_id.error().display();
            continue;
        }
        auto bytes = reader->get_file_in_namespace(namespace_id->as_str(), entry->file_id);
        if (!bytes) {
            (void)bytes.error().display();
            continue;
        }
        if (bytes->size() > size && (entry->flags & TMA_FLAG_COMPRESSED) == 0) __builtin_trap();
    }
    return 0;
}

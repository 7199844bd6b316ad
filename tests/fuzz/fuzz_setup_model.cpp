// A setup model file, decoded from its first byte as the model walk does.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/file_type/setup_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pak::ByteCursor cursor(std::span<const std::uint8_t>(data, size));
    const auto model = pak::dat::SetupModel::unpack(cursor);
    if (!model) {
        (void)model.error().display();
        return 0;
    }
    // Every part id is a 4-byte field of the input.
    if (model->part_ids.size() > size / 4) __builtin_trap();
    if (cursor.position() > size) __builtin_trap();
    return 0;
}

// A landblock info file: objects, buildings with their portals, and the
// optional restriction table. Whether it decodes, and the object and building
// model ids the keep set walks, are compared with a plain walk over the layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dat/landblock.hpp"
#include "reference_cursor.hpp"

namespace {

struct ModelIds {
    std::vector<std::uint32_t> objects;
    std::vector<std::uint32_t> buildings;
};

constexpr std::uint64_t FRAME_SIZE = 28;

std::optional<ModelIds> reference_model_ids(std::span<const std::uint8_t> bytes) {
    pak::fuzz::ReferenceCursor in(bytes);
    ModelIds ids;
    in.take(4 + 4);  // id, num_cells
    const std::uint32_t objects = in.u32();
    for (std::uint32_t i = 0; i < objects && in.ok(); ++i) {
        ids.objects.push_back(in.u32());
        in.take(FRAME_SIZE);
    }
    const std::uint32_t buildings = in.u16();
    const std::uint32_t pack_mask = in.u16();
    for (std::uint32_t i = 0; i < buildings && in.ok(); ++i) {
        ids.buildings.push_back(in.u32());
        in.take(FRAME_SIZE + 4);  // frame, num_leaves
        const std::uint32_t portals = in.u32();
        for (std::uint32_t portal = 0; portal < portals && in.ok(); ++portal) {
            in.take(6);  // flags, other_cell_id, other_portal_id
            const std::uint32_t stabs = in.u16();
            in.take(2 * std::uint64_t{stabs});
            if (stabs % 2 != 0) in.skip(2);
        }
    }
    if ((pack_mask & 0x0001) != 0) {
        const std::uint32_t count = in.u16();
        in.take(2 + 8 * std::uint64_t{count});  // _bucket_size, key/value pairs
    }
    if (!in.ok()) return std::nullopt;
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto info = pak::dat::landblock::LandblockInfo::unpack(input);
    const auto expected = reference_model_ids(input);
    if (info.has_value() != expected.has_value()) __builtin_trap();
    if (!info) {
        (void)info.error().display();
        return 0;
    }
    if (info->objects.size() != expected->objects.size() || info->buildings.size() != expected->buildings.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < info->objects.size(); ++i) {
        if (info->objects[i].id != expected->objects[i]) __builtin_trap();
    }
    for (std::size_t i = 0; i < info->buildings.size(); ++i) {
        if (info->buildings[i].model_id != expected->buildings[i]) __builtin_trap();
    }
    return 0;
}

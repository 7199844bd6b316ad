#pragma once

// A small world for end-to-end runs: three DAT files and an archive whose
// landblock around 0xA9B4 leads through a graphics object to a surface, a
// surface texture, a texture and its palette, with content repeated across
// namespaces and an empty file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_writer.hpp"
#include "dat_testing/builders.hpp"

namespace pak::tools::testing {

using Bytes = std::vector<std::uint8_t>;
using WorldEntries = std::map<std::pair<std::string, std::uint32_t>, Bytes>;

// A landblock info record with the given objects and no buildings.
inline Bytes landblock_info(std::uint32_t id, const std::vector<std::uint32_t>& objects) {
    ByteWriter writer;
    writer.u32(id).u32(0).u32(static_cast<std::uint32_t>(objects.size()));
    for (std::uint32_t object : objects) writer.u32(object).zeros(28);
    writer.u16(0).u16(0);
    return std::move(writer).take();
}

inline Bytes graphics_object(const std::vector<std::uint32_t>& surfaces) {
    ByteWriter writer;
    writer.zeros(8).u8(static_cast<std::uint8_t>(surfaces.size()));
    for (std::uint32_t surface : surfaces) writer.u32(surface);
    return std::move(writer).take();
}

inline Bytes textured_surface(std::uint32_t surface_texture, std::uint32_t palette) {
    return ByteWriter().u32(0x2).u32(surface_texture).u32(palette).zeros(12).bytes();
}

inline Bytes surface_texture(std::uint32_t id, const std::vector<std::uint32_t>& textures) {
    ByteWriter writer;
    writer.u32(id).u32(0).u8(0).u32(static_cast<std::uint32_t>(textures.size()));
    for (std::uint32_t texture : textures) writer.u32(texture);
    return std::move(writer).take();
}

inline Bytes palette_texture(std::uint32_t id, std::uint32_t palette) {
    return ByteWriter().u32(id).u32(0).u32(4).u32(4).u32(41).u32(4).u32(0xDEADBEEF).u32(palette).bytes();
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct TestWorld {
    std::filesystem::path portal, cell, local, archive;
    WorldEntries entries;  // the bundle the tool must build from all four inputs
    std::vector<std::string> boot_covers;
};

// Writes the world into `directory`.
inline TestWorld write_test_world(const std::filesystem::path& directory) {
    using dat::testing::DatFileSpec;
    const Bytes shared = text_bytes("the same bytes in three namespaces");
    const std::vector<DatFileSpec> portal = {
        {0x0E000002, {}, {}},
        {0x01000001, graphics_object({0x08000001}), {}},
        {0x08000001, textured_surface(0x05000001, 0x04000001), {}},
        {0x05000001, surface_texture(0x05000001, {0x06000009, 0x06000001}), {}},
        {0x06000001, palette_texture(0x06000001, 0x04000002), {}},
        {0x04000002, dat::testing::pattern_bytes(3000, 7, true), {.lrs_compress = true}},
        {0x0A000001, shared, {}},
    };
    const std::vector<DatFileSpec> cell = {
        {0xA9B4FFFE, landblock_info(0xA9B4FFFE, {0x01000001}), {}},
        {0xA9B4FFFF, text_bytes("landblock terrain"), {}},
        {0xA9B40100, text_bytes("an interior cell"), {}},
    };
    const std::vector<DatFileSpec> local = {{0x21000001, shared, {}}};

    TestWorld world{directory / "portal.dat", directory / "cell.dat", directory / "local.dat",
                    directory / "core.tma", {}, {}};
    (void)dat::testing::write_dat(world.portal, {.block_size = 256, .master_map_id = 11}, portal).value();
    (void)dat::testing::write_dat(world.cell, {.block_size = 64, .master_map_id = 22}, cell).value();
    (void)dat::testing::write_dat(world.local, {.block_size = 1024, .master_map_id = 33}, local).value();
    const std::vector<dat::testing::TmaFileSpec> archive = {
        {"tessmarrow/core", 1, shared},
        {"tessmarrow/core", 2, text_bytes("core only")},
        {"eor/portal", 0x0A000001, text_bytes("replaced by the portal DAT")},
        {"eor/portal", 0x0A000002, text_bytes("kept from the archive")},
    };
    (void)dat::testing::write_tma(world.archive, archive).value();

    for (const auto& file : portal) world.entries[{"eor/portal", file.id}] = file.bytes;
    for (const auto& file : cell) world.entries[{"eor/cell", file.id}] = file.bytes;
    for (const auto& file : local) world.entries[{"eor/local", file.id}] = file.bytes;
    world.entries[{"tessmarrow/core", 1}] = shared;
    world.entries[{"tessmarrow/core", 2}] = text_bytes("core only");
    world.entries[{"eor/portal", 0x0A000002}] = text_bytes("kept from the archive");
    world.boot_covers = {"eor/cell:0xA9B4FFFE",   "eor/cell:0xA9B4FFFF",   "eor/portal:0x01000001",
                         "eor/portal:0x04000002", "eor/portal:0x05000001", "eor/portal:0x06000001",
                         "eor/portal:0x08000001", "eor/portal:0x0E000002"};
    return world;
}

}  // namespace pak::tools::testing

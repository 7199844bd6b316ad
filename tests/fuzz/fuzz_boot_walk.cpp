// The boot keep set over a small bundle made from the input: the landblock
// info files of the spawn neighbourhood and every model, surface, surface
// texture and texture the walk reaches from them. The result is compared with
// a plain transcription of the keep-set steps and the walk, built on the same
// record decoders (each of which has its own target).
//
// Input layout (little-endian):
//   u16 boot landblock
//   then entries, until the input ends:
//     u8 namespace selector (bit 0 set: "eor/cell", clear: "eor/portal")
//     u32 file id
//     u16 length, then that many bytes (fewer if the input ends first)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "boot/keep_set.hpp"
#include "dat/file_type/setup_model.hpp"
#include "dat/file_type/surface.hpp"
#include "dat/file_type/surface_texture.hpp"
#include "dat/file_type/texture.hpp"
#include "dat/landblock.hpp"

namespace {

// Counts distinct keys, not records read: a repeated key replaces its entry and leaves the size
// unchanged.
constexpr std::size_t MAX_ENTRIES = 64;

// Reads never fail. Integers are padded with zeros and blocks are cut short, so every input, even
// an empty one, decodes to some bundle.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool done() const { return position_ >= bytes_.size(); }

    // Missing bytes read as 0.
    std::uint32_t integer(std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (position_ < bytes_.size()) value |= std::uint32_t{bytes_[position_]} << (8 * i);
            // Advances past the end too, so position_ can exceed the input size. done() and
            // block() allow for that.
            ++position_;
        }
        return value;
    }

    std::vector<std::uint8_t> block(std::size_t length) {
        // Clamped first, since an integer cut off by the end of input leaves position_ beyond it.
        // With 3 bytes left, a length of 10 yields those 3.
        const std::size_t start = std::min(position_, bytes_.size());
        const std::size_t end = std::min(bytes_.size(), start + length);
        position_ = end;
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.begin() + static_cast<std::ptrdiff_t>(end)};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

using pak::tools::BundleEntries;
using pak::tools::BundleKey;

// The set being built also serves as the visited list: a key already in it ends that branch of the
// walk. This stops cycles and makes the order of the steps part of the result.
class ReferenceKeepSet {
public:
    explicit ReferenceKeepSet(const BundleEntries& entries) : entries_(entries) {}

    // Callable only on a temporary because it moves the set out; an object computes once.
    pak::dat::KeepSet compute(std::uint32_t boot_landblock) && {
        // The high byte is x and the low byte y, so 0x1234 is x 0x12, y 0x34. Signed values let
        // the neighbour loop see -1 and skip it. At 0x0000 only 0x0000, 0x0001, 0x0100 and 0x0101
        // remain of the nine.
        const int x = static_cast<int>((boot_landblock >> 8) & 0xFF);
        const int y = static_cast<int>(boot_landblock & 0xFF);
        std::vector<std::uint32_t> landblocks;
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                if (x + dx < 0 || x + dx > 255 || y + dy < 0 || y + dy > 255) continue;
                landblocks.push_back(static_cast<std::uint32_t>((x + dx) << 8 | (y + dy)));
            }
        }
        // These go in before the walk, so a fixed id that the walk comes to later is kept but not
        // followed any further.
        for (const std::uint32_t file_id : pak::tools::BOOT_FIXED_PORTAL_IDS) insert(PORTAL, file_id);
        for (const std::uint32_t landblock : landblocks) {
            // Kept whether or not the bundle holds them. Landblock 0x1234 gives 0x1234FFFF and
            // 0x1234FFFE, and the walk reads only the second.
            insert(CELL, landblock << 16 | 0xFFFF);
            insert(CELL, landblock << 16 | 0xFFFE);
        }
        for (const std::uint32_t landblock : landblocks) {
            const auto* bytes = find(CELL, landblock << 16 | 0xFFFE);
            // A missing or undecodable info file skips this landblock alone; the others are still
            // walked.
            if (bytes == nullptr) continue;
            const auto info = pak::dat::landblock::LandblockInfo::unpack(*bytes);
            if (!info) continue;
            for (const auto& object : info->objects) model(object.id, 0);
            for (const auto& building : info->buildings) model(building.model_id, 0);
        }
        return std::move(keep_);
    }

private:
    static constexpr const char* PORTAL = pak::tools::PORTAL_NAMESPACE;
    static constexpr const char* CELL = pak::tools::CELL_NAMESPACE;

    const pak::tools::EntryBytes* find(const char* label, std::uint32_t file_id) const {
        const auto found = entries_.find(BundleKey{label, file_id});
        return found == entries_.end() ? nullptr : &found->second;
    }

    // True only when the key is new, which is what the walk tests before going deeper.
    bool insert(const char* label, std::uint32_t file_id) {
        return keep_.insert(pak::dat::KeepKey{label, file_id}).second;
    }

    void model(std::uint32_t file_id, std::uint32_t depth) {
        // Depth is tested first, so an id met at depth 5 is not kept by that visit. A model first
        // met at depth 4 is marked while its parts are refused, and meeting it again higher up
        // does not walk it again. The visiting order must therefore match the tool's.
        if (depth > 4 || !insert(PORTAL, file_id)) return;
        const auto* bytes = find(PORTAL, file_id);
        if (bytes == nullptr) return;
        // The top byte of the id picks the decoder. An id with any other top byte is kept, but its
        // bytes are not read.
        if (file_id >> 24 == 0x01) {
            const auto surfaces = pak::dat::read_gfx_obj_surfaces(*bytes);
            if (!surfaces) return;
            for (const std::uint32_t surface_id : *surfaces) surface(surface_id);
        } else if (file_id >> 24 == 0x02) {
            pak::ByteCursor cursor(*bytes);
            const auto setup = pak::dat::SetupModel::unpack(cursor);
            if (!setup) return;
            for (const std::uint32_t part_id : setup->part_ids) model(part_id, depth + 1);
        }
    }

    // Follows one chain: surface, surface texture, texture, palette. Each id is kept before its
    // bytes are looked up, so a missing or undecodable record ends the chain but stays in the set
    // itself.
    void surface(std::uint32_t surface_id) {
        if (!insert(PORTAL, surface_id)) return;
        const auto* bytes = find(PORTAL, surface_id);
        if (bytes == nullptr) return;
        const auto decoded = pak::dat::Surface::unpack(*bytes);
        if (!decoded || !decoded->texture_refs) return;
        // 0 means no palette here and is not kept.
        if (decoded->texture_refs->orig_palette_id != 0) insert(PORTAL, decoded->texture_refs->orig_palette_id);
        const std::uint32_t surface_texture_id = decoded->texture_refs->orig_texture_id;
        if (!insert(PORTAL, surface_texture_id)) return;
        const auto* surface_texture_bytes = find(PORTAL, surface_texture_id);
        if (surface_texture_bytes == nullptr) return;
        const auto surface_texture = pak::dat::SurfaceTexture::unpack(*surface_texture_bytes);
        if (!surface_texture || surface_texture->textures.empty()) return;
        // Only the last texture in the list is kept and followed; the empty check above makes
        // back() valid.
        const std::uint32_t texture_id = surface_texture->textures.back();
        if (!insert(PORTAL, texture_id)) return;
        const auto* texture_bytes = find(PORTAL, texture_id);
        if (texture_bytes == nullptr) return;
        const auto texture = pak::dat::Texture::unpack(*texture_bytes);
        if (!texture) return;
        if (texture->default_palette_id) insert(PORTAL, *texture->default_palette_id);
    }

    const BundleEntries& entries_;
    pak::dat::KeepSet keep_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pak::tools;
    InputReader input(std::span<const std::uint8_t>(data, size));
    const std::uint32_t boot_landblock = input.integer(2);
    BundleEntries entries;
    while (!input.done() && entries.size() < MAX_ENTRIES) {
        // Separate statements fix the order of the reads, which the evaluation order of function
        // arguments would not. Each pass uses at least 7 bytes, so the loop ends.
        const std::uint32_t selector = input.integer(1);
        const std::uint32_t file_id = input.integer(4);
        const std::size_t length = input.integer(2);
        const char* label = (selector & 1) != 0 ? CELL_NAMESPACE : PORTAL_NAMESPACE;
        entries.insert_or_assign(BundleKey{label, file_id}, input.block(length));
    }

    const auto keep = compute_boot_keep_set(entries, boot_landblock);
    // Both sides get the same entries, and any difference between the sets traps, which the fuzzer
    // records as a crash with this input.
    if (keep != ReferenceKeepSet(entries).compute(boot_landblock)) __builtin_trap();
    return 0;
}

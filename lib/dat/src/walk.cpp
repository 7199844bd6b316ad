#include "dat/walk.hpp"

#include "common/record_reader.hpp"
#include "dat/file_type/setup_model.hpp"
#include "dat/file_type/surface.hpp"
#include "dat/file_type/surface_texture.hpp"
#include "dat/file_type/texture.hpp"

namespace pak::dat {
namespace {

// Model kinds, by the top byte of the id.
constexpr std::uint32_t GRAPHICS_OBJECT_KIND = 0x01;
constexpr std::uint32_t SETUP_MODEL_KIND = 0x02;

// Offset of a graphics object's surface count.
constexpr std::size_t SURFACE_COUNT_OFFSET = 8;

struct SurfaceCount {
    std::uint64_t count = 0;
    std::uint64_t list_offset = 0;
};

// The variable-length count: one byte up to 0x7F, two bytes (high byte
// first) up to 0x3FFF, else four bytes: 14 high bits from bytes 8-9 (high
// byte first) and 16 low bits from bytes 10-11 (low byte first).
std::optional<SurfaceCount> read_surface_count(std::span<const std::uint8_t> bytes) {
    const std::size_t at = SURFACE_COUNT_OFFSET;
    if (bytes.size() < at + 1) return std::nullopt;
    const std::uint64_t lead = bytes[at];
    if (lead < 0x80) return SurfaceCount{lead, at + 1};
    if (bytes.size() < at + 2) return std::nullopt;
    const std::uint64_t high = ((lead & 0x3F) << 8) | bytes[at + 1];
    if (lead < 0xC0) return SurfaceCount{high, at + 2};
    if (bytes.size() < at + 4) return std::nullopt;
    const std::uint64_t low = bytes[at + 2] | (std::uint64_t{bytes[at + 3]} << 8);
    return SurfaceCount{(high << 16) | low, at + 4};
}

bool insert(KeepSet& keep, std::uint32_t file_id) {
    return keep.insert(KeepKey{std::string(WALK_NAMESPACE), file_id}).second;
}

std::optional<std::vector<std::uint8_t>> fetch(const ResourceSource& source, std::uint32_t file_id) {
    auto bytes = source.get_file_by_key(ResourceKey{WALK_NAMESPACE, file_id});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The end of a surface chain: the texture, then its default palette.
void walk_texture(const ResourceSource& source, std::uint32_t texture_id, KeepSet& keep) {
    if (!insert(keep, texture_id)) return;
    const auto bytes = fetch(source, texture_id);
    if (!bytes) return;
    const auto texture = Texture::unpack(*bytes);
    if (!texture) return;
    if (texture->default_palette_id) insert(keep, *texture->default_palette_id);
}

// The middle of a surface chain: the surface texture, then only the last
// texture it lists.
void walk_surface_texture(const ResourceSource& source, std::uint32_t surface_texture_id, KeepSet& keep) {
    if (!insert(keep, surface_texture_id)) return;
    const auto bytes = fetch(source, surface_texture_id);
    if (!bytes) return;
    const auto surface_texture = SurfaceTexture::unpack(*bytes);
    if (!surface_texture || surface_texture->textures.empty()) return;
    walk_texture(source, surface_texture->textures.back(), keep);
}

// The start of a surface chain: the surface and its palette, which is kept
// but never fetched.
void walk_surface(const ResourceSource& source, std::uint32_t surface_id, KeepSet& keep) {
    if (!insert(keep, surface_id)) return;
    const auto bytes = fetch(source, surface_id);
    if (!bytes) return;
    const auto surface = Surface::unpack(*bytes);
    if (!surface || !surface->texture_refs) return;
    const TextureRefs refs = *surface->texture_refs;
    if (refs.orig_palette_id != 0) insert(keep, refs.orig_palette_id);
    walk_surface_texture(source, refs.orig_texture_id, keep);
}

// The part ids of a setup model, or none when the record does not decode.
std::vector<std::uint32_t> setup_part_ids(std::span<const std::uint8_t> bytes) {
    ByteCursor cursor(bytes);
    auto setup = SetupModel::unpack(cursor);
    if (!setup) return {};
    return std::move(setup->part_ids);
}

}  // namespace

std::size_t KeepKeyHash::operator()(const KeepKeyView& key) const noexcept {
    const std::size_t label_hash = std::hash<std::string_view>{}(key.label);
    return label_hash ^ (std::hash<std::uint32_t>{}(key.file_id) + 0x9E3779B97F4A7C15ull + (label_hash << 6) +
                         (label_hash >> 2));
}

std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(std::span<const std::uint8_t> bytes) {
    const auto count = read_surface_count(bytes);
    if (!count) return std::nullopt;
    // At most 12 + 4 * 0x3FFFFFFF: past 2^32, so computed in 64 bits.
    const std::uint64_t list_end = count->list_offset + 4 * count->count;
    if (bytes.size() < list_end) return std::nullopt;
    ByteCursor cursor(bytes, count->list_offset);
    auto surface_ids = list_of(count->count, read_u32, 4)(cursor);
    if (!surface_ids) return std::nullopt;
    return std::move(*surface_ids);
}

void walk_model(const ResourceSource& source, std::uint32_t model_id, KeepSet& keep, std::uint32_t depth) {
    if (depth > MAX_WALK_DEPTH) return;
    if (!insert(keep, model_id)) return;
    auto bytes = fetch(source, model_id);
    if (!bytes) return;
    // The file's bytes are released before the walk goes deeper.
    const std::uint32_t kind = model_id >> 24;
    if (kind == GRAPHICS_OBJECT_KIND) {
        const auto surface_ids = read_gfx_obj_surfaces(*bytes);
        bytes.reset();
        if (!surface_ids) return;
        for (const std::uint32_t surface_id : *surface_ids) walk_surface(source, surface_id, keep);
    } else if (kind == SETUP_MODEL_KIND) {
        const auto part_ids = setup_part_ids(*bytes);
        bytes.reset();
        for (const std::uint32_t part_id : part_ids) walk_model(source, part_id, keep, depth + 1);
    }
    // Any other kind is a leaf: collected, not expanded.
}

}  // namespace pak::dat

/*
 * Turns a file id and kind into bytes, and decides by id whether the file is stored compressed.
 * Kinds with an encoder get a typed record, the others an id followed by filler. Random draws come
 * from a stream keyed by the id, so a file's bytes do not depend on which files were made before
 * it. Portal files pass through a step that may swap in an early file of the same range; local and
 * core files copy portal files through that same step, so they match what the portal holds.
 */
#include "content.hpp"

#include <array>

#include "fillers.hpp"
#include "landblock_records.hpp"
#include "model_records.hpp"

namespace pak::world {
namespace {

// Tags that keep the namespaces' decisions apart in the stable fractions.
constexpr std::uint64_t PORTAL_TAG = 1ull << 32;
// The tags sit above bit 31, so OR-ing one with a 32-bit id changes no bit of the id, and equal
// ids in two namespaces give different keys.
constexpr std::uint64_t LOCAL_TAG = 2ull << 32;
constexpr std::uint64_t CELL_TAG = 3ull << 32;

// Files of a kind that copy one of the first few files of that kind.
constexpr std::uint32_t TEMPLATE_FILES = 64;

// The share of files that copy a template; with 0.0 the strict comparison in portal_file does not
// pass, so such kinds always get their own record.
double repeat_share(PortalKind kind) {
    switch (kind) {
        case PortalKind::Texture: return 0.03;
        case PortalKind::Animation: return 0.05;
        case PortalKind::GfxObj: return 0.02;
        case PortalKind::Misc: return 0.06;
        default: return 0.0;
    }
}

double portal_lrs_share(PortalKind kind) {
    switch (kind) {
        case PortalKind::GfxObj: return 0.25;
        case PortalKind::Setup: return 0.10;
        case PortalKind::Animation: return 0.40;
        case PortalKind::Texture: return 0.03;
        case PortalKind::Environment: return 0.30;
        case PortalKind::Table: return 0.50;
        case PortalKind::Misc: return 0.20;
        default: return 0.0;
    }
}

// The result is exactly `size` bytes, id included: size 16 gives 4 bytes of id and 12 of filler.
// Below 4 bytes the id is left out and filler takes the whole length.
Bytes opaque(RandomSource& random, std::uint32_t id, std::uint32_t size, void (*fill)(RandomSource&, std::span<std::uint8_t>)) {
    ByteWriter out(size);
    if (size >= 4) out.u32(id);
    if (size > out.size()) fill(random, out.grow(size - out.size()));
    return std::move(out).take();
}

Bytes opaque_portal(const WorldLayout& layout, std::uint32_t id, PortalKind kind) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    switch (kind) {
        case PortalKind::Animation: return opaque(random, id, random.log_uniform(200, 20000), fill_structured);
        case PortalKind::Wave: return opaque(random, id, random.log_uniform(2000, 60000), fill_noise);
        case PortalKind::Environment: return opaque(random, id, random.log_uniform(500, 30000), fill_structured);
        case PortalKind::Table: return opaque(random, id, random.log_uniform(2000, 120000), fill_structured);
        default:
            // Some records of the game are empty.
            if (random.chance(0.015)) return {};
            return opaque(random, id, random.log_uniform(16, 2048), fill_structured);
    }
}

Bytes portal_record(const WorldLayout& layout, std::uint32_t id, PortalKind kind) {
    switch (kind) {
        case PortalKind::GfxObj: return encode_gfx_obj(layout, id);
        case PortalKind::Setup: return encode_setup(layout, id);
        case PortalKind::Surface: return encode_surface(layout, id);
        case PortalKind::SurfaceTexture: return encode_surface_texture(layout, id);
        case PortalKind::Texture: return encode_texture(layout, id);
        case PortalKind::Palette: return encode_palette(layout, id);
        default: return opaque_portal(layout, id, kind);
    }
}

// The first file of the range holding `id`, for kinds with a single range;
// for Misc the range found by scanning.
std::uint32_t range_start(const WorldLayout& layout, std::uint32_t id) {
    for (const auto& range : layout.portal_ranges()) {
        if (id >= range.first_id && id - range.first_id < range.count) return range.first_id;
    }
    // An id outside the ranges counts as its own start, which makes it offset 0 in portal_file and
    // so never a copy.
    return id;
}

}  // namespace

Bytes portal_file(const WorldLayout& layout, std::uint32_t id, PortalKind kind) {
    const std::uint32_t first = range_start(layout, id);
    // The first 64 files of a range never copy, so a copy always leads to an original. An id at
    // offset 64 or more also proves that all 64 templates lie within its range.
    const bool is_template = id - first < TEMPLATE_FILES;
    if (!is_template && fraction_for(layout, Stream::Repeat, PORTAL_TAG | id) < repeat_share(kind)) {
        RandomSource random = stream_for(layout, Stream::Repeat, PORTAL_TAG | id);
        // The record is built under the template's id, not the caller's, since an id inside the
        // bytes would otherwise make the two differ.
        return portal_record(layout, first + random.below(TEMPLATE_FILES), kind);
    }
    return portal_record(layout, id, kind);
}

Bytes local_file(const WorldLayout& layout, std::uint32_t id, LocalKind kind) {
    RandomSource random = stream_for(layout, Stream::LocalFile, id);
    switch (kind) {
        case LocalKind::Texture:
            // Icons shared with the portal, byte for byte.
            if (random.chance(0.08)) {
                // Going through portal_file matters: if the picked texture is itself a copy, the
                // local file gets the same copied bytes.
                return portal_file(layout, layout.pick_existing(PortalKind::Texture, random), PortalKind::Texture);
            }
            return encode_texture(layout, id, Stream::LocalFile);
        case LocalKind::StringTable: return opaque(random, id, random.log_uniform(100, 60000), fill_text);
        case LocalKind::Font: return opaque(random, id, random.log_uniform(50000, 300000),
                          [](RandomSource& glyphs, std::span<std::uint8_t> bytes) { fill_pixels(glyphs, bytes, 64); });
        case LocalKind::Layout:
            if (random.chance(0.01)) return {};
            return opaque(random, id, random.log_uniform(40, 4000), fill_structured);
    }
    return {};
}

Bytes core_file(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::CoreFile, id);
    // One roll picks among four outcomes, so the limits are running totals: 12% portal copies, 40%
    // longer text, 30% short text and 18% structured data. A roll of 0.60 fails the first two
    // tests and gives short text.
    const double roll = random.unit();
    if (roll < 0.12) {
        // The project's own pack repeats retail models and textures.
        static constexpr std::array<PortalKind, 4> KINDS = {PortalKind::GfxObj, PortalKind::Texture,
                                                            PortalKind::Surface, PortalKind::Setup};
        const PortalKind kind = KINDS[random.below(KINDS.size())];
        return portal_file(layout, layout.pick_existing(kind, random), kind);
    }
    if (roll < 0.52) return opaque(random, id, random.log_uniform(200, 20000), fill_text);
    if (roll < 0.82) return opaque(random, id, random.log_uniform(50, 2000), fill_text);
    return opaque(random, id, random.log_uniform(1000, 100000), fill_structured);
}

Bytes archive_patch_file(const WorldLayout& layout, std::uint32_t namespace_tag, std::uint32_t id) {
    // The namespace tag is mixed into the key, so the same id patched in two namespaces draws from
    // different seeds.
    RandomSource random = stream_for(layout, Stream::CoreFile, mix_seed(namespace_tag, id));
    return opaque(random, id, random.log_uniform(64, 4096), fill_structured);
}

bool portal_lrs_compressed(const WorldLayout& layout, std::uint32_t id, PortalKind kind) {
    // Keyed by the file's own id, so a copy and its template can be stored differently although
    // their bytes are equal.
    return fraction_for(layout, Stream::Compression, PORTAL_TAG | id) < portal_lrs_share(kind);
}

bool local_lrs_compressed(const WorldLayout& layout, std::uint32_t id, LocalKind kind) {
    const double share = kind == LocalKind::StringTable ? 0.30 : kind == LocalKind::Layout ? 0.20 : 0.0;
    return fraction_for(layout, Stream::Compression, LOCAL_TAG | id) < share;
}

bool cell_lrs_compressed(const WorldLayout& layout, std::uint32_t id) {
    // Must come before the share is chosen, or terrain files would fall into the 0.10 meant for
    // interior cells.
    if ((id & 0xFFFF) == TERRAIN_FILE_SUFFIX) return false;
    const double share = (id & 0xFFFF) == LANDBLOCK_INFO_FILE_SUFFIX ? 0.20 : 0.10;
    return fraction_for(layout, Stream::Compression, CELL_TAG | id) < share;
}

}  // namespace pak::world

/*
 * Encodes setups, graphics objects, surfaces, surface textures, textures and palettes into bytes.
 * Each encoder opens a random stream for its file id and takes every choice from it, so adding,
 * dropping or moving a draw changes everything that follows in that record. References to other
 * records come from the layout. For an id the layout marks as damaged, most encoders write a
 * variant whose counts or length do not add up.
 */
#include "model_records.hpp"

#include <algorithm>
#include <array>

#include "fillers.hpp"

namespace pak::world {
namespace {

// One above the highest type put_hook otherwise gets, since below(27) gives 0 to 26. Its payload
// takes the default size of 40 bytes.
constexpr std::uint32_t UNSUPPORTED_HOOK_TYPE = 27;

// The calls in the chain are evaluated from left to right, so the three draws happen in the order
// written.
void put_vector(ByteWriter& out, RandomSource& random) {
    out.f32(random.real(-96, 96)).f32(random.real(-96, 96)).f32(random.real(0, 40));
}

// Origin, then a unit-ish rotation about the vertical axis (w, x, y, z).
void put_frame(ByteWriter& out, RandomSource& random) {
    put_vector(out, random);
    const float turn = random.real(-1, 1);
    // 1 - t²/2 approximates the cosine that belongs to a sine of t. For t = 0.5 it gives 0.875 and
    // a squared length of 1.016; at the extremes of -1 and 1 the squared length grows to 1.25.
    out.f32(1.0f - turn * turn / 2).f32(0).f32(0).f32(turn);
}

void put_sphere(ByteWriter& out, RandomSource& random) {
    put_vector(out, random);
    out.f32(random.real(0.5f, 20));
}

// Payload bytes of every hook type with a fixed size; type 5 is variable.
std::uint32_t hook_payload_size(std::uint32_t hook_type) {
    switch (hook_type) {
        case 0: case 4: case 17: return 0;
        case 1: case 2: case 6: case 14: case 15: case 16: case 18: case 25: return 4;
        case 12: case 19: case 23: return 8;
        case 8: case 10: case 20: case 22: case 24: return 12;
        case 7: case 9: case 11: case 21: return 16;
        case 3: return 28;
        default: return 40;  // 13 and 26
    }
}

// Two header words, the payload, then zeros up to a multiple of four counted from the hook's own
// start. Only type 5 needs the padding: its 3 or 5 payload bytes make 11 or 13 with the header,
// padded to 12 or 16.
void put_hook(ByteWriter& out, RandomSource& random, std::uint32_t hook_type) {
    const std::size_t start = out.size();
    out.u32(hook_type).u32(random.below(4));
    if (hook_type == 5) {
        // The random word has its top bit set half the time and the OR sets it in half of the
        // other cases, so about three in four of these hooks carry the extra 16-bit value.
        const std::uint16_t mode = static_cast<std::uint16_t>(random.next()) | (random.chance(0.5) ? 0x8000 : 0);
        out.u8(static_cast<std::uint8_t>(random.below(256))).u16(mode);
        if (mode & 0x8000) out.u16(static_cast<std::uint16_t>(random.below(65536)));
    } else {
        random.fill(out.grow(hook_payload_size(hook_type)));
    }
    while ((out.size() - start) % 4 != 0) out.u8(0);
}

// The part frames have no count of their own, so part_count must be the one in the setup's header.
// A broken frame holds exactly one hook, of the unsupported type.
void put_animation_frame(ByteWriter& out, RandomSource& random, std::uint32_t part_count, bool broken_hook) {
    for (std::uint32_t part = 0; part < part_count; ++part) put_frame(out, random);
    const std::uint32_t hooks = broken_hook ? 1 : random.below(4);
    out.u32(hooks);
    for (std::uint32_t hook = 0; hook < hooks; ++hook) {
        put_hook(out, random, broken_hook ? UNSUPPORTED_HOOK_TYPE : random.below(27));
    }
}

void put_location_table(ByteWriter& out, RandomSource& random, std::uint32_t count, std::uint32_t part_count) {
    out.u32(count);
    for (std::uint32_t entry = 0; entry < count; ++entry) {
        // The second word is a part index below part_count, so a location refers to a part the
        // setup has.
        out.u32(random.below(16)).u32(random.below(std::max(1u, part_count)));
        put_frame(out, random);
    }
}

// The ways in which a setup can be spoiled. The first two kinds of damage are written into the
// record as it is built; Truncated is cut from the finished bytes.
enum class SetupDamage { None, UnsupportedHook, NegativePlacements, Truncated };

// Writes the record front to back. Bits 0x1 and 0x2 of the flags announce the two optional arrays
// with one entry per part, so the flags and the arrays must stay in step. Bit 0x8 adds no data
// here.
Bytes setup_bytes(const WorldLayout& layout, std::uint32_t id, RandomSource& random, SetupDamage damage) {
    ByteWriter out(512);
    const std::uint32_t flags = random.below(4) | (random.chance(0.3) ? 0x8 : 0);
    const std::uint32_t part_count = random.log_uniform(1, 8);
    out.u32(id).u32(flags).u32(part_count);
    for (std::uint32_t part = 0; part < part_count; ++part) {
        // Now and then a part is itself a setup: nested models, and the odd
        // chain deep enough to meet the walk's depth limit.
        out.u32(random.chance(0.12) ? layout.pick(PortalKind::Setup, random) : layout.pick(PortalKind::GfxObj, random));
    }
    if (flags & 0x1) {
        for (std::uint32_t part = 0; part < part_count; ++part) out.u32(random.below(8));
    }
    if (flags & 0x2) {
        for (std::uint32_t part = 0; part < part_count; ++part) put_vector(out, random);
    }
    put_location_table(out, random, random.below(4), part_count);
    put_location_table(out, random, random.below(3), part_count);
    // The count comes out as -1 to -4 and the record ends there, without the sections that
    // normally follow.
    if (damage == SetupDamage::NegativePlacements) {
        out.i32(-1 - static_cast<std::int32_t>(random.below(4)));
        return std::move(out).take();
    }
    // An unsupported hook needs a placement to sit in, so that variant has exactly one, where the
    // others have 0 to 2.
    const std::uint32_t placements = damage == SetupDamage::UnsupportedHook ? 1 : random.between(0, 2);
    out.u32(placements);
    for (std::uint32_t placement = 0; placement < placements; ++placement) {
        out.u32(placement);
        put_animation_frame(out, random, part_count, damage == SetupDamage::UnsupportedHook);
    }
    const std::uint32_t cylinders = random.below(3);
    out.u32(cylinders);
    for (std::uint32_t cylinder = 0; cylinder < cylinders; ++cylinder) {
        put_vector(out, random);
        out.f32(random.real(0.2f, 4)).f32(random.real(0.5f, 8));
    }
    const std::uint32_t spheres = random.below(4);
    out.u32(spheres);
    for (std::uint32_t sphere = 0; sphere < spheres; ++sphere) put_sphere(out, random);
    out.f32(1.0f).f32(1.0f).f32(random.real(0, 2)).f32(random.real(0, 2));
    put_sphere(out, random);
    put_sphere(out, random);
    const std::uint32_t lights = random.below(3);
    out.u32(lights);
    for (std::uint32_t light = 0; light < lights; ++light) {
        out.u32(light);
        put_frame(out, random);
        out.u32(static_cast<std::uint32_t>(random.next())).f32(random.real(0, 2)).f32(random.real(1, 30)).f32(
            random.real(0, 3.14f));
    }
    // Default animation, sound table and the like; 0 where the setup has none.
    for (int ref = 0; ref < 5; ++ref) out.u32(random.chance(0.4) ? layout.pick_existing(PortalKind::Animation, random) : 0);
    // The five references at the end take 20 bytes. A cut of 1 to 24 bytes therefore always hits
    // the last one and reaches at most four bytes in front of the first.
    Bytes bytes = std::move(out).take();
    // Any byte short of the last reference makes the whole setup fail.
    if (damage == SetupDamage::Truncated) bytes.resize(bytes.size() - random.between(1, 24));
    return bytes;
}

}  // namespace

// The kind of damage is drawn from the file's own stream before any content, and only for damaged
// ids; an intact setup spends no draw on it.
Bytes encode_setup(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    SetupDamage damage = SetupDamage::None;
    if (layout.is_damaged(id)) {
        static constexpr std::array DAMAGES = {SetupDamage::UnsupportedHook, SetupDamage::NegativePlacements,
                                               SetupDamage::Truncated};
        damage = DAMAGES[random.below(DAMAGES.size())];
    }
    return setup_bytes(layout, id, random, damage);
}

// Intact objects end in 64 to 12,000 bytes of filler. Damaged ones must stop right after the
// surface list, because a reader would otherwise take the missing surface ids from the filler.
Bytes encode_gfx_obj(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    const std::uint32_t surfaces = random.log_uniform(1, 6);
    ByteWriter out(64);
    out.u32(id).u32(random.below(16));
    if (layout.is_damaged(id)) {
        // The count promises more surfaces than the file holds.
        out.u8(static_cast<std::uint8_t>(surfaces + 5));
        for (std::uint32_t surface = 0; surface < surfaces; ++surface) out.u32(layout.pick(PortalKind::Surface, random));
        return std::move(out).take();
    }
    // Both forms give the same count. With 1 to 6 surfaces the first byte of the long form is
    // always 0x80: 3 surfaces become 80 03 instead of 03.
    if (random.chance(0.05)) {
        // The two-byte count form, as the game writes for larger lists.
        out.u8(static_cast<std::uint8_t>(0x80 | (surfaces >> 8))).u8(static_cast<std::uint8_t>(surfaces & 0xFF));
    } else {
        out.u8(static_cast<std::uint8_t>(surfaces));
    }
    for (std::uint32_t surface = 0; surface < surfaces; ++surface) out.u32(layout.pick(PortalKind::Surface, random));
    fill_structured(random, out.grow(random.log_uniform(64, 12000)));
    return std::move(out).take();
}

// Unlike the other encoders here, this one does not write the id into the record, which is what
// allows two surfaces to have identical bytes.
Bytes encode_surface(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    ByteWriter out(20);
    // Few distinct values, as in the game: many surfaces are identical.
    static constexpr std::array<float, 3> TRANSLUCENCY = {0.0f, 0.0f, 0.5f};
    if (random.chance(0.15)) {
        static constexpr std::array<std::uint32_t, 3> COLOUR_TYPES = {0x1, 0x11, 0x101};
        // The factor scales three colour bytes at once without a carry between them: 31 gives
        // 0xD99B5D, so the top byte stays 0xFF.
        out.u32(COLOUR_TYPES[random.below(3)]).u32(0xFF000000 | (random.below(32) * 0x070503));
    } else {
        static constexpr std::array<std::uint32_t, 5> TEXTURED_TYPES = {0x2, 0x4, 0x6, 0x12, 0x10004};
        out.u32(TEXTURED_TYPES[random.below(TEXTURED_TYPES.size())]);
        out.u32(layout.pick(PortalKind::SurfaceTexture, random));
        out.u32(random.chance(0.25) ? layout.pick(PortalKind::Palette, random) : 0);
    }
    out.f32(TRANSLUCENCY[random.below(3)]).f32(0.0f).f32(1.0f);
    Bytes bytes = std::move(out).take();
    // An intact surface is 20 or 24 bytes long, so a length of 2 to 11 always loses data and
    // leaves at most two whole fields.
    if (layout.is_damaged(id)) bytes.resize(random.between(2, 11));
    return bytes;
}

Bytes encode_surface_texture(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    const double roll = random.unit();
    // One texture in 80 percent of cases, two in 15 and three in 5.
    const std::uint32_t textures = roll < 0.8 ? 1 : roll < 0.95 ? 2 : 3;
    const bool damaged = layout.is_damaged(id);
    ByteWriter out(32);
    out.u32(id).u32(random.chance(0.5) ? 2 : 0).u8(static_cast<std::uint8_t>(random.below(2)));
    // Damaged: the count names one texture more than the list holds.
    out.u32(textures + (damaged ? 1 : 0));
    for (std::uint32_t texture = 0; texture < textures; ++texture) out.u32(layout.pick(PortalKind::Texture, random));
    return std::move(out).take();
}

Bytes encode_texture(const WorldLayout& layout, std::uint32_t id, Stream stream) {
    RandomSource random = stream_for(layout, stream, id);
    static constexpr std::array<std::uint32_t, 6> FORMATS = {FORMAT_P8,       FORMAT_INDEX16, FORMAT_R8G8B8,
                                                             FORMAT_A8R8G8B8, FORMAT_DXT1,    FORMAT_DXT5};
    // Running totals, searched for the first one above the roll: 0.35 passes 0.30 and stops at
    // 0.40, which selects FORMAT_INDEX16. The last entry must stay 1.0, since a roll is always
    // below it and the search then cannot run off the table.
    static constexpr std::array<double, 6> FORMAT_SHARE = {0.30, 0.40, 0.55, 0.70, 0.85, 1.0};
    // Bits per pixel of each format.
    static constexpr std::array<std::uint32_t, 6> BITS = {8, 16, 24, 32, 4, 8};
    const double roll = random.unit();
    const std::size_t format = std::find_if(FORMAT_SHARE.begin(), FORMAT_SHARE.end(),
                                            [roll](double share) { return roll < share; }) - FORMAT_SHARE.begin();
    static constexpr std::array<double, 4> WIDTH_SHARE = {0.22, 0.57, 0.89, 1.0};
    const double width_roll = random.unit();
    // Gives 32, 64, 128 or 256. A width roll of 0.6 passes 0.22 and 0.57 and stops at index 2, so
    // the width is 32 << 2 = 128.
    std::uint32_t width = 32u << (std::find_if(WIDTH_SHARE.begin(), WIDTH_SHARE.end(),
                                               [width_roll](double share) { return width_roll < share; }) -
                                  WIDTH_SHARE.begin());
    // A 32 x 16 image at 4 bits per pixel has only 256 bytes, so the loop below doubles its height
    // twice, to 64, which gives 1,024.
    std::uint32_t height = random.chance(0.3) ? width / 2 : width;
    // Nothing under 1 KiB: the game pads tiny images up.
    while (width * height * BITS[format] / 8 < 1024) height *= 2;
    const auto length = width * height * BITS[format] / 8;

    ByteWriter out(length + 32);
    out.u32(id).u32(random.below(3)).u32(width).u32(height).u32(FORMATS[format]);
    // Portal and local textures both number from 0x06000000 and is_damaged sees only the id, so
    // the stream is checked as well to keep the local ones whole.
    const bool damaged = layout.is_damaged(id) && stream == Stream::PortalFile;
    // 3 stands for no damage. 0 writes a length of -1, 1 announces 64 bytes more than the pixels
    // take, and 2 shortens the finished record.
    const std::uint32_t damage = damaged ? random.below(3) : 3;
    out.i32(damage == 0 ? -1 : static_cast<std::int32_t>(length + (damage == 1 ? 64 : 0)));
    const auto pixels = out.grow(length);
    // Block-compressed formats have no plain pixel rows and get noise. The others pass their row
    // length in bytes: 64 pixels of 24 bits make 192.
    if (FORMATS[format] == FORMAT_DXT1 || FORMATS[format] == FORMAT_DXT5) {
        fill_noise(random, pixels);
    } else {
        fill_pixels(random, pixels, width * BITS[format] / 8);
    }
    const bool paletted = FORMATS[format] == FORMAT_P8 || FORMATS[format] == FORMAT_INDEX16;
    if (paletted) out.u32(random.chance(0.97) ? layout.pick(PortalKind::Palette, random) : 0);
    Bytes bytes = std::move(out).take();
    // Damage 2 cuts a paletted texture's palette id (or the last pixels) short.
    if (damage == 2) bytes.resize(bytes.size() - 2);
    return bytes;
}

// Does not ask is_damaged, so a palette is always whole. At four bytes a colour the data takes 1
// to 8 KiB.
Bytes encode_palette(const WorldLayout& layout, std::uint32_t id) {
    RandomSource random = stream_for(layout, Stream::PortalFile, id);
    static constexpr std::array<std::uint32_t, 4> COLOURS = {256, 512, 1024, 2048};
    const std::uint32_t colours = COLOURS[random.below(COLOURS.size())];
    ByteWriter out(8 + colours * 4);
    out.u32(id).u32(colours);
    fill_pixels(random, out.grow(colours * 4), 64);
    return std::move(out).take();
}

}  // namespace pak::world

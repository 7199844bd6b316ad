// A setup model file, decoded from its first byte as the model walk does.
// Whether it decodes, and its part ids (all the walk uses), are compared with
// a plain walk over the layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dat/file_type/setup_model.hpp"
#include "reference_cursor.hpp"

namespace {

// Reads a setup model twice, with SetupModel::unpack and with a reference walk built on the sizes
// below, and traps when only one of them succeeds or the part ids differ. The reference keeps just
// the part ids but still walks the later tables, because a short or malformed tail must fail the
// whole file. Failure travels through the cursor's ok(), which also ends the loops over counts
// taken from the file.
constexpr std::uint64_t FRAME_SIZE = 28;
constexpr std::uint64_t LOCATION_ENTRY_SIZE = 4 + 32;
constexpr std::uint64_t CYL_SPHERE_SIZE = 20;
constexpr std::uint64_t SPHERE_SIZE = 16;
constexpr std::uint64_t LIGHT_ENTRY_SIZE = 4 + 44;

// Payload bytes of each supported hook type; type 5 is variable.
std::optional<std::uint64_t> hook_payload(std::uint32_t type) {
    switch (type) {
        case 0: case 4: case 17: return 0;
        case 1: case 2: case 6: case 14: case 15: case 16: case 18: case 25: return 4;
        case 12: case 19: case 23: return 8;
        case 8: case 10: case 20: case 22: case 24: return 12;
        case 7: case 9: case 11: case 21: return 16;
        case 3: return 28;
        case 13: case 26: return 40;
        // An unknown type has no known size, unlike types 0, 4 and 17 with an empty payload, so
        // read_hook fails the cursor.
        default: return std::nullopt;
    }
}

void read_hook(pak::fuzz::ReferenceCursor& in) {
    const std::uint64_t start = in.position();
    const std::uint32_t type = in.u32();
    in.take(4);  // aux_word
    if (!in.ok()) return;
    if (type == 5) {
        // One byte and a 16-bit value, whose top bit announces two more bytes: 0x7FFF ends there,
        // 0x8000 does not.
        in.take(1);
        if ((in.u16() & 0x8000) != 0) in.take(2);
    } else if (const auto payload = hook_payload(type)) {
        in.take(*payload);
    } else {
        in.fail();
    }
    // Pads the hook to a multiple of four counted from its own start. The unsigned difference
    // wraps, which keeps the remainder right: 11 bytes read give 1 byte of padding, 13 give 3.
    in.take((start - in.position()) % 4);
}

std::optional<std::vector<std::uint32_t>> reference_part_ids(std::span<const std::uint8_t> bytes) {
    pak::fuzz::ReferenceCursor in(bytes);
    in.take(4);  // id
    const std::uint32_t flags = in.u32();
    // Held in 64 bits so that products such as 12 * parts cannot wrap for any 32-bit count.
    const std::uint64_t parts = in.u32();
    std::vector<std::uint32_t> part_ids;
    for (std::uint64_t i = 0; i < parts && in.ok(); ++i) part_ids.push_back(in.u32());
    if ((flags & 0x1) != 0) in.take(4 * parts);
    if ((flags & 0x2) != 0) in.take(12 * parts);
    for (int table = 0; table < 2; ++table) in.take(LOCATION_ENTRY_SIZE * in.u32());
    const std::uint32_t placements = in.u32();
    if (placements >= 0x80000000u) in.fail();  // a negative count
    for (std::uint32_t i = 0; i < placements && in.ok(); ++i) {
        in.take(4 + FRAME_SIZE * parts);
        const std::uint32_t hooks = in.u32();
        for (std::uint32_t hook = 0; hook < hooks && in.ok(); ++hook) read_hook(in);
    }
    in.take(CYL_SPHERE_SIZE * in.u32());
    in.take(SPHERE_SIZE * in.u32());
    in.take(4 * 4 + 2 * SPHERE_SIZE);  // scalars, sphere_1, sphere_2
    in.take(LIGHT_ENTRY_SIZE * in.u32());
    in.take(5 * 4);  // ref ids
    if (!in.ok()) return std::nullopt;
    return part_ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    pak::ByteCursor cursor(input);
    const auto model = pak::dat::SetupModel::unpack(cursor);
    const auto expected = reference_part_ids(input);
    if (model.has_value() != expected.has_value()) __builtin_trap();
    if (!model) {
        (void)model.error().display();
        return 0;
    }
    if (model->part_ids != *expected) __builtin_trap();
    return 0;
}

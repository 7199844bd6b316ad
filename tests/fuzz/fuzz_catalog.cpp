// A namespace catalog as a client fetches it: decode it, and where it decodes,
// encode the decoded entries again with the header's flags. The reader only
// accepts shortest LEB128 forms and keeps the file order of equal ids, so the
// writer must give back the input byte for byte, except in the two reserved
// header fields: the reader skips them, the writer always writes 0, and the
// checksum covers them. For such inputs everything else must still match.
//
// Random changes almost never keep the CRC-32 right, so each input is also
// tried with its checksum field recomputed: that lets the fuzzer reach the
// entry decoder instead of stopping at the checksum.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <zlib.h>

#include "manifest/catalog.hpp"

namespace {

using namespace pak::manifest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t RESERVED_OFFSETS[] = {6, 7, 12, 13, 14, 15};

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool ids_ascend(const std::vector<CatalogEntry>& entries) {
    return std::is_sorted(entries.begin(), entries.end(),
                          [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
}

void check_catalog(std::span<const std::uint8_t> input) {
    const std::uint8_t* data = input.data();
    const std::size_t size = input.size();
    const auto entries = read_catalog(input);
    if (!entries) {
        (void)entries.error().size();
        return;
    }
    if (entries->size() != u32_at(input, 8) || !ids_ascend(*entries)) __builtin_trap();

    const auto encoded = NamespaceCatalog("fuzz/catalog", input[5], *entries).encode();
    if (!encoded || encoded->size() != size) __builtin_trap();

    const bool reserved_zero =
        std::all_of(std::begin(RESERVED_OFFSETS), std::end(RESERVED_OFFSETS), [&](std::size_t at) { return data[at] == 0; });
    if (reserved_zero) {
        if (!std::equal(encoded->begin(), encoded->end(), input.begin())) __builtin_trap();
        return;
    }
    // Everything but the reserved fields and the checksum over them.
    Bytes expected(input.begin(), input.end());
    for (const std::size_t at : RESERVED_OFFSETS) expected[at] = 0;
    const std::size_t checksum = size - 8;
    std::copy_n(encoded->begin() + static_cast<std::ptrdiff_t>(checksum), 4,
                expected.begin() + static_cast<std::ptrdiff_t>(checksum));
    if (*encoded != expected) __builtin_trap();
}

// The input with the CRC-32 of everything before the checksum field written into it.
Bytes with_fixed_checksum(std::span<const std::uint8_t> input) {
    Bytes fixed(input.begin(), input.end());
    const std::size_t checksum = fixed.size() - 8;
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, fixed.data(), checksum));
    for (std::size_t i = 0; i < 4; ++i) fixed[checksum + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_catalog(input);
    if (size >= CATALOG_HEADER_SIZE + CATALOG_FOOTER_SIZE) check_catalog(with_fixed_checksum(input));
    return 0;
}

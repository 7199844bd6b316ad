// The boot keep set over a small bundle made from the input: the landblock
// info files of the spawn neighbourhood and every model, surface, surface
// texture and texture the walk reaches from them.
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

#include "boot_keep_set.hpp"

namespace {

constexpr std::size_t MAX_ENTRIES = 64;

class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool done() const { return position_ >= bytes_.size(); }

    // Missing bytes read as 0.
    std::uint32_t integer(std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            if (position_ < bytes_.size()) value |= std::uint32_t{bytes_[position_]} << (8 * i);
            ++position_;
        }
        return value;
    }

    std::vector<std::uint8_t> block(std::size_t length) {
        const std::size_t start = std::min(position_, bytes_.size());
        const std::size_t end = std::min(bytes_.size(), start + length);
        position_ = end;
        return {bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.begin() + static_cast<std::ptrdiff_t>(end)};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pak::tools;
    InputReader input(std::span<const std::uint8_t>(data, size));
    const std::uint32_t boot_landblock = input.integer(2);
    BundleEntries entries;
    while (!input.done() && entries.size() < MAX_ENTRIES) {
        const std::uint32_t selector = input.integer(1);
        const std::uint32_t file_id = input.integer(4);
        const std::size_t length = input.integer(2);
        const char* label = (selector & 1) != 0 ? CELL_NAMESPACE : PORTAL_NAMESPACE;
        entries.insert_or_assign(BundleKey{label, file_id}, input.block(length));
    }

    const auto keep = compute_boot_keep_set(entries, boot_landblock);

    // The walk adds portal files only; the cell files are exactly the two per
    // neighbouring landblock.
    const std::size_t landblocks = spawn_neighborhood_cells(boot_landblock).size();
    std::size_t cell_keys = 0;
    for (const auto& key : keep) {
        if (key.label == CELL_NAMESPACE) {
            ++cell_keys;
        } else if (key.label != PORTAL_NAMESPACE) {
            __builtin_trap();
        }
    }
    if (cell_keys != 2 * landblocks) __builtin_trap();
    for (const std::uint32_t file_id : BOOT_FIXED_PORTAL_IDS) {
        if (!keep.contains(pak::dat::KeepKey{PORTAL_NAMESPACE, file_id})) __builtin_trap();
    }
    return 0;
}

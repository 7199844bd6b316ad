// The re-bake state file as a bake reads it back from its output directory.
// Whatever decodes must encode to a file that decodes to the same state.
//
// Random changes almost never keep the SHA-256 at the end right, so each
// input is also tried with its checksum recomputed: that lets the fuzzer
// reach the field checks behind it instead of stopping at the checksum.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "manifest/digest.hpp"
#include "rebake/state.hpp"

namespace {

using namespace pak::tools;

constexpr std::size_t CHECKSUM_BYTES = 32;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_state(std::span<const std::uint8_t> bytes) {
    const auto state = decode_rebake_state(bytes);
    if (!state) {
        require(!state.error().empty());
        return;
    }
    const auto again = decode_rebake_state(encode_rebake_state(*state));
    require(again && *again == *state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_state(input);
    if (size < CHECKSUM_BYTES) return 0;
    std::vector<std::uint8_t> resealed(input.begin(), input.end());
    const auto body = std::span(resealed).first(size - CHECKSUM_BYTES);
    const pak::manifest::Digest32 checksum = pak::manifest::Sha256().digest(body);
    std::copy(checksum.begin(), checksum.end(), resealed.end() - CHECKSUM_BYTES);
    check_state(resealed);
    return 0;
}

#pragma once

// A minimal little-endian reader for the reference decoders of the fuzz
// targets: every read either fits in the input or marks the cursor failed,
// and a failed cursor reads zeros from then on.

#include <cstddef>
#include <cstdint>
#include <span>

namespace pak::fuzz {

class ReferenceCursor {
public:
    explicit ReferenceCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::uint64_t position() const { return position_; }

    std::uint32_t u8() { return integer(1); }
    std::uint32_t u16() { return integer(2); }
    std::uint32_t u32() { return integer(4); }

    // Consumes `count` bytes, which must all be present.
    void take(std::uint64_t count) {
        if (!fits(count)) {
            ok_ = false;
            return;
        }
        position_ += count;
    }

    // Moves on without reading: only a later read past the end fails.
    void skip(std::uint64_t count) { position_ += count; }

    void fail() { ok_ = false; }

private:
    bool fits(std::uint64_t count) const {
        return ok_ && position_ <= bytes_.size() && bytes_.size() - position_ >= count;
    }

    std::uint32_t integer(std::size_t width) {
        if (!fits(width)) {
            ok_ = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes_[position_ + i]} << (8 * i);
        position_ += width;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
    bool ok_ = true;
};

}  // namespace pak::fuzz

#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "common/file_io.hpp"

namespace pak::dat {

// A byte source that is read only by position: a file, or bytes in memory.
// The TMA reader works over any such source.
class PositionalSource {
public:
    virtual ~PositionalSource() = default;
    // Total length in bytes.
    virtual std::expected<std::uint64_t, IoError> length() const = 0;
    // Fills the whole buffer from `offset`; the end of the source first is
    // "failed to fill whole buffer". An empty buffer reads nothing.
    virtual IoResult read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;
};

// An open file as a positional byte source.
class FileSource final : public PositionalSource {
public:
    explicit FileSource(UniqueFd file) : file_(std::move(file)) {}
    std::expected<std::uint64_t, IoError> length() const override;
    IoResult read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    UniqueFd file_;
};

// Bytes in memory as a positional byte source (fuzzing, tests).
class MemorySource final : public PositionalSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::uint64_t, IoError> length() const override { return bytes_.size(); }
    IoResult read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace pak::dat

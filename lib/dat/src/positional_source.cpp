/*
 * Provides reads at an absolute offset from either a file or a block of memory.
 */
#include "dat/positional_source.hpp"

#include <cstring>

namespace pak::dat {

std::expected<std::uint64_t, IoError> FileSource::length() const { return file_length(file_.get()); }

IoResult FileSource::read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    return pak::read_exact_at(file_.get(), buffer, offset);
}

IoResult MemorySource::read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const {
    // An empty read succeeds at any offset, even past the end.
    if (buffer.empty()) return {};
    // Subtracting after the offset test avoids the overflow that `offset` plus size could cause.
    if (offset >= bytes_.size() || bytes_.size() - offset < buffer.size()) {
        return std::unexpected(IoError::unexpected_eof());
    }
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
}

}  // namespace pak::dat

/*
 * Owns a read-only memory mapping of a file and unmaps it when destroyed. A null pointer marks an
 * object without a mapping, which is the state of an empty file and of a moved-from object.
 */
#include "dat/mapped_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace pak::dat {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The current mapping must go before its address is overwritten, or it could no longer be
        // unmapped.
        if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), length_);
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), length_);
}

std::expected<MappedFile, IoError> MappedFile::map(int descriptor, std::uint64_t length) {
    // mmap refuses a length of zero, so an empty file yields an object without a mapping.
    if (length == 0) return MappedFile();
    if (length > SIZE_MAX) return std::unexpected(IoError::from_errno(EFBIG));
    void* address = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (address == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
    return MappedFile(static_cast<const std::uint8_t*>(address), static_cast<std::size_t>(length));
}

void MappedFile::advise(std::uint64_t offset, std::uint64_t length, int advice) const {
    if (data_ == nullptr || offset >= length_) return;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Clamping `length` to what is left before adding keeps the sum from overflowing.
    const std::uint64_t end = std::min<std::uint64_t>(length_, offset + std::min(length, length_ - offset));
    // madvise needs a page-aligned start. With 4096-byte pages, offset 5000 and length 100 become
    // the range from 4096 to 5100.
    const std::uint64_t start = offset / page * page;
    (void)::madvise(const_cast<std::uint8_t*>(data_) + start, end - start, advice);
}

void MappedFile::release(std::uint64_t offset, std::uint64_t length) const {
    // The mapping is never written, so dropping its pages loses nothing.
    advise(offset, length, MADV_DONTNEED);
}

}  // namespace pak::dat

#include "common/io_error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace pak {

IoError IoError::from_errno(int code) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return IoError(Kind::Os, code, text);
}

IoError IoError::unexpected_eof(std::string message) {
    return IoError(Kind::UnexpectedEof, 0, std::move(message));
}

IoError IoError::write_zero() { return IoError(Kind::WriteZero, 0, "failed to write whole buffer"); }

IoError IoError::other(std::string message) { return IoError(Kind::Other, 0, std::move(message)); }

std::string IoError::display() const {
    if (kind_ == Kind::Os) {
        return fmt::format("{} (os error {})", message_, code_);
    }
    return message_;
}

}  // namespace pak

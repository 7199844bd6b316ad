#pragma once

#include <string>

namespace pak {

// An I/O failure of the platform, or one of the two short-read/short-write
// conditions that the readers and writers detect themselves.
class IoError {
public:
    enum class Kind { Os, UnexpectedEof, WriteZero, Other };

    // An error number reported by the operating system (errno).
    static IoError from_errno(int code);
    // An exact read that reached the end of its source first.
    static IoError unexpected_eof(std::string message = "failed to fill whole buffer");
    // A write that accepted no bytes.
    static IoError write_zero();
    static IoError other(std::string message);

    Kind kind() const { return kind_; }
    // True for the operating-system error `code`, so callers can tell "nothing there" from a fault.
    bool is_os(int code) const { return kind_ == Kind::Os && code_ == code; }

    // "<message> (os error N)" for operating-system errors, the bare message otherwise.
    std::string display() const;

private:
    IoError(Kind kind, int code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}

    Kind kind_;
    int code_;
    std::string message_;
};

}  // namespace pak

// ToolError, the error value of every step of a bake.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace pak::tools {

// The error value of every tool-level operation. Message texts are formed
// where the error arises; the only rendering is the debug form printed when a
// run fails.
class ToolError {
public:
    enum class Kind { DatOpen, TmaWrite, Validation, Interrupted };

    // An archive or DAT file that could not be opened, with the store error's text.
    static ToolError dat_open(std::filesystem::path path, std::string message) {
        return ToolError(Kind::DatOpen, std::move(path), std::move(message));
    }
    // Writing boot.tma failed, with the store error's text.
    static ToolError tma_write(std::filesystem::path path, std::string message) {
        return ToolError(Kind::TmaWrite, std::move(path), std::move(message));
    }
    // Every other failure, as one complete message.
    static ToolError validation(std::string message) { return ToolError(Kind::Validation, {}, std::move(message)); }
    // SIGINT or SIGTERM stopped the run at a safe point; the driver says so
    // in a line of its own.
    static ToolError interrupted() { return ToolError(Kind::Interrupted, {}, "interrupted"); }
    // A file-system operation that failed on a path: "<operation> \"path\": reason".
    static ToolError io(std::string_view operation, const std::filesystem::path& path, const IoError& error);
    // An output file that could not be written: "write \"path\": reason".
    static ToolError write_failed(const std::filesystem::path& path, const IoError& error) {
        return io("write", path, error);
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& message() const { return message_; }

    // Validation("...") / DatOpen("path", "...") with each item in quoted form.
    std::string debug() const;

    friend bool operator==(const ToolError&, const ToolError&) = default;

private:
    ToolError(Kind kind, std::filesystem::path path, std::string message)
        : kind_(kind), path_(std::move(path)), message_(std::move(message)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string message_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

}  // namespace pak::tools

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/record_error.hpp"

namespace pak::dat {

// The one error type of the resource-store library. It owns everything it
// carries, so it can travel up the call chain past the reader that made it.
class DatError {
public:
    enum class Kind {
        Io,
        RecordRead,
        NotFound,
        DuplicateNamespacedId,
        InvalidMagic,
        UnsupportedVersion,
        InvalidNamespace,
        Corruption,
        DecompressionFailed,
        PathError,
        Other,
    };

    struct Duplicate {
        std::string namespace_label;
        std::uint32_t file_id;
    };
    struct PathFailure {
        std::filesystem::path path;
        IoError source;
    };

    static DatError io(IoError error) { return DatError(Kind::Io, std::move(error)); }
    static DatError record_read(RecordError error) { return DatError(Kind::RecordRead, std::move(error)); }
    static DatError not_found(std::uint32_t file_id) { return DatError(Kind::NotFound, file_id); }
    static DatError duplicate_namespaced_id(std::string label, std::uint32_t file_id) {
        return DatError(Kind::DuplicateNamespacedId, Duplicate{std::move(label), file_id});
    }
    static DatError invalid_magic(std::string format) { return DatError(Kind::InvalidMagic, std::move(format)); }
    static DatError unsupported_version(std::uint32_t version) {
        return DatError(Kind::UnsupportedVersion, version);
    }
    static DatError invalid_namespace(std::string message) {
        return DatError(Kind::InvalidNamespace, std::move(message));
    }
    static DatError corruption(std::string message) { return DatError(Kind::Corruption, std::move(message)); }
    static DatError decompression_failed(std::uint32_t file_id) {
        return DatError(Kind::DecompressionFailed, file_id);
    }
    static DatError path_error(std::filesystem::path path, IoError source) {
        return DatError(Kind::PathError, PathFailure{std::move(path), std::move(source)});
    }
    static DatError other(std::string message) { return DatError(Kind::Other, std::move(message)); }

    Kind kind() const { return kind_; }

    // The message text, e.g. "File ID 0000002A not found in provider".
    std::string display() const;

    // Payload access for callers that inspect an error (tests, mostly).
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    const RecordError* record_error() const { return std::get_if<RecordError>(&payload_); }

private:
    using Payload = std::variant<IoError, RecordError, std::uint32_t, Duplicate, std::string, PathFailure>;

    // Made in place from the alternative: moving a whole temporary variant in
    // makes GCC warn, in the sanitizer build, of members it never reads.
    template <class Alternative>
    DatError(Kind kind, Alternative&& payload) : kind_(kind), payload_(std::forward<Alternative>(payload)) {}

    Kind kind_;
    Payload payload_;
};

template <class T>
using DatResult = std::expected<T, DatError>;

}  // namespace pak::dat

/*
 * Turns a DatError into readable text: the kind picks the wording and the payload variant supplies
 * the details. Kinds that wrap an I/O or record failure end with that failure's own display text.
 * A path is repaired to valid UTF-8 before it enters the message.
 */
#include "dat/error.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace pak::dat {
namespace {

// The platform's display of a path: its bytes, with anything that is not
// UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path) {
    std::string out;
    std::string_view bytes = path.native();
    while (!bytes.empty()) {
        const auto error = validate_utf8(bytes);
        // Each round copies the valid prefix, then replaces one bad sequence: for `a`, 0xFF, `b`
        // the first round appends `a` and U+FFFD, the second `b`.
        const std::size_t valid = error ? error->valid_up_to : bytes.size();
        out.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (!error) break;
        out += "\xEF\xBF\xBD";
        // Without an error length the whole rest is dropped, so it yields a single U+FFFD and the
        // loop ends.
        bytes.remove_prefix(error->error_length.value_or(bytes.size()));
    }
    return out;
}

}  // namespace

// Several kinds share a payload type, so `kind_` alone tells them apart. `std::get` throws if the
// payload holds another type than the case names.
std::string DatError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("IO error: {}", std::get<IoError>(payload_).display());
        case Kind::RecordRead:
            return fmt::format("Binary read error: {}", std::get<RecordError>(payload_).display());
        case Kind::NotFound:
            // Zero-padded to eight digits: id 0x1A shows as 0000001A.
            return fmt::format("File ID {:08X} not found in provider", std::get<std::uint32_t>(payload_));
        case Kind::DuplicateNamespacedId: {
            const auto& duplicate = std::get<Duplicate>(payload_);
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", duplicate.namespace_label,
                               duplicate.file_id);
        }
        case Kind::InvalidMagic:
            return fmt::format("Invalid magic for format: {}", std::get<std::string>(payload_));
        case Kind::UnsupportedVersion:
            return fmt::format("Unsupported version: {}", std::get<std::uint32_t>(payload_));
        case Kind::InvalidNamespace:
            return fmt::format("Invalid namespace: {}", std::get<std::string>(payload_));
        case Kind::Corruption: return fmt::format("Corruption detected: {}", std::get<std::string>(payload_));
        case Kind::DecompressionFailed:
            return fmt::format("Failed to recover compressed file {:08X}", std::get<std::uint32_t>(payload_));
        case Kind::PathError: {
            const auto& failure = std::get<PathFailure>(payload_);
            return fmt::format("Failed to open file at {}: {}", display_path(failure.path),
                               failure.source.display());
        }
        case Kind::Other: return fmt::format("Other error: {}", std::get<std::string>(payload_));
    }
    // A kind without a case above ends here and displays as an empty string.
    return {};
}

}  // namespace pak::dat

/*
 * Builds parse errors and renders them as one line. The factories fix the kind, message and
 * position; with_field_context then appends a note for each enclosing field, and display prints
 * the message followed by those notes in the order they were added.
 */
#include "common/record_error.hpp"

#include <fmt/format.h>

namespace pak {

RecordError RecordError::end_of_input(std::string message) {
    return RecordError(Kind::EndOfInput, 0, std::move(message));
}

RecordError RecordError::custom(std::uint64_t position, std::string message) {
    return RecordError(Kind::Custom, position, std::move(message));
}

RecordError RecordError::assertion(std::uint64_t position, std::string message) {
    return RecordError(Kind::Assertion, position, std::move(message));
}

// Works on an expiring error and returns a reference to that same object, not a new one, so the
// result must be used or moved from while the error still exists.
RecordError&& RecordError::with_field_context(std::string_view field, std::string_view record,
                                              std::source_location location) && {
    // The last "lib/" counts: /usr/lib/x/lib/common/a.cpp becomes lib/common/a.cpp. A path without
    // one stays whole.
    std::string_view file = location.file_name();
    // Keep the path from the library root on, not the build machine's prefix.
    if (auto lib = file.rfind("lib/"); lib != std::string_view::npos) {
        file.remove_prefix(lib);
    }
    contexts_.push_back(Context{fmt::format("While parsing field '{}' in {}", field, record),
                                std::string(file), location.line()});
    return std::move(*this);
}

std::string RecordError::display() const {
    std::string text;
    switch (kind_) {
        case Kind::EndOfInput: text = message_; break;
        // Positions are in hex, so 16 reads "at 0x10".
        case Kind::Custom: text = fmt::format("{} at 0x{:x}", message_, position_); break;
        case Kind::Assertion:
            text = fmt::format("assertion failed: {} at 0x{:x}", message_, position_);
            break;
    }
    for (const Context& context : contexts_) {
        fmt::format_to(std::back_inserter(text), "; {} ({}:{})", context.message, context.file,
                       context.line);
    }
    return text;
}

}  // namespace pak

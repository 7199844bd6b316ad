#include "run/error.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"

namespace pak::tools {

ToolError ToolError::io(std::string_view operation, const std::filesystem::path& path, const IoError& error) {
    return validation(fmt::format("{} {}: {}", operation, quote_path(path.native()), error.display()));
}

std::string ToolError::debug() const {
    switch (kind_) {
        case Kind::DatOpen:
            return fmt::format("DatOpen({}, {})", quote_path(path_.native()), quote_text(message_));
        case Kind::TmaWrite:
            return fmt::format("TmaWrite({}, {})", quote_path(path_.native()), quote_text(message_));
        case Kind::Validation: return fmt::format("Validation({})", quote_text(message_));
        case Kind::Interrupted: return "Interrupted";
    }
    return {};
}

}  // namespace pak::tools

/*
 * Builds the client's errors and renders them as one line: context, then the path if there is one,
 * then the message.
 */
#include "client/error.hpp"

#include <fmt/format.h>

namespace pak::client {

ClientError ClientError::fetch(std::string path, const FetchError& error) {
    return ClientError{Kind::Fetch, std::move(path), error.message, error.kind, {}};
}

ClientError ClientError::at(Kind kind, std::string path, std::string message) {
    return ClientError{kind, std::move(path), std::move(message), std::nullopt, {}};
}

ClientError ClientError::of(Kind kind, std::string message) { return at(kind, {}, std::move(message)); }

ClientError ClientError::about(std::string where) && {
    path = std::move(where);
    return std::move(*this);
}

ClientError ClientError::within(std::string_view text) && {
    // Put in front of earlier context, so the outermost caller reads first: within("b: ") followed
    // by within("a: ") gives "a: b: ".
    context.insert(0, text);
    return std::move(*this);
}

std::string ClientError::display() const {
    if (path.empty()) return context + message;
    return fmt::format("{}{}: {}", context, path, message);
}

}  // namespace pak::client

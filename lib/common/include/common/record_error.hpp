#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace pak {

// The error value of every record decoder. Its base is one of three forms
// (end of input, custom, assertion); each enclosing record that passes it
// outward adds one context entry, so `contexts` runs innermost first.
class RecordError {
public:
    enum class Kind { EndOfInput, Custom, Assertion };

    struct Context {
        std::string message;  // "While parsing field '{}' in {}"
        std::string file;
        std::uint32_t line = 0;
    };

    // Fewer bytes remained than a field needed.
    static RecordError end_of_input(std::string message = "failed to fill whole buffer");
    static RecordError custom(std::uint64_t position, std::string message);
    static RecordError assertion(std::uint64_t position, std::string message);

    // Wraps this error in the context of field `field` of record `record`.
    RecordError&& with_field_context(std::string_view field, std::string_view record,
                                     std::source_location location) &&;

    Kind kind() const { return kind_; }
    bool has_context() const { return !contexts_.empty(); }
    std::uint64_t position() const { return position_; }
    const std::string& message() const { return message_; }
    const std::vector<Context>& contexts() const { return contexts_; }

    // One line: the base error, then each context, innermost first.
    std::string display() const;

private:
    RecordError(Kind kind, std::uint64_t position, std::string message)
        : kind_(kind), position_(position), message_(std::move(message)) {}

    Kind kind_;
    std::uint64_t position_;
    std::string message_;
    std::vector<Context> contexts_;
};

}  // namespace pak

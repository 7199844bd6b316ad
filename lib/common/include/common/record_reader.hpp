#pragma once

#include <algorithm>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_cursor.hpp"

namespace pak {

// Reads the fields of one record in order, keeping the first error. After a
// failure every further read is skipped, so a record reader is a list of
// one-line field reads followed by `finish`:
//
//     RecordReader reader(cursor, "Vector3");
//     reader.field("x", v.x, read_f32);
//     ...
//     return reader.finish(v);
//
// `field` wraps a failure in "While parsing field '<name>' in <record>" with
// the location of the call; `finish` restores the cursor to the record's first
// byte when anything failed.
class RecordReader {
public:
    RecordReader(ByteCursor& cursor, std::string_view record)
        : cursor_(cursor), record_(record), start_(cursor.position()) {}

    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    bool ok() const { return !error_.has_value(); }
    ByteCursor& cursor() { return cursor_; }
    std::uint64_t start() const { return start_; }

    // A named field: its error gains this record's field context.
    template <class T, class Read>
    void field(std::string_view name, T& out, Read&& read,
               std::source_location location = std::source_location::current()) {
        if (!ok()) return;
        auto result = std::forward<Read>(read)(cursor_);
        if (result) {
            out = std::move(*result);
        } else {
            error_.emplace(std::move(result.error()).with_field_context(name, record_, location));
        }
    }

    // A value read without a context of its own (its error passes through unchanged).
    template <class T, class Read>
    void value(T& out, Read&& read) {
        if (!ok()) return;
        auto result = std::forward<Read>(read)(cursor_);
        if (result) {
            out = std::move(*result);
        } else {
            error_.emplace(std::move(result.error()));
        }
    }

    // A failure the record detects itself (a value out of range, say).
    void fail(RecordError error) {
        if (ok()) error_.emplace(std::move(error));
    }

    template <class T>
    RecordResult<std::decay_t<T>> finish(T&& value) {
        if (!ok()) {
            cursor_.set_position(start_);
            return std::unexpected(std::move(*error_));
        }
        return std::forward<T>(value);
    }

private:
    ByteCursor& cursor_;
    std::string_view record_;
    std::uint64_t start_;
    std::optional<RecordError> error_;
};

// Capacity to reserve for `count` elements of at least `min_element_size`
// bytes each: never more than the remaining input could hold, so a huge count
// read from a file cannot make an allocation of its own.
inline std::size_t bounded_capacity(const ByteCursor& cursor, std::uint64_t count,
                                    std::uint64_t min_element_size) {
    const std::uint64_t fit = min_element_size == 0 ? count : cursor.remaining() / min_element_size;
    return static_cast<std::size_t>(std::min(count, fit));
}

// A reader of `count` consecutive elements, each read by `read_element`.
// A failing element's error is passed up as is; the enclosing field adds the
// list's own context.
template <class ReadElement>
auto list_of(std::uint64_t count, ReadElement read_element, std::uint64_t min_element_size) {
    return [count, read_element, min_element_size](ByteCursor& cursor) {
        using Element = typename std::invoke_result_t<ReadElement&, ByteCursor&>::value_type;
        using Result = RecordResult<std::vector<Element>>;
        std::vector<Element> elements;
        elements.reserve(bounded_capacity(cursor, count, min_element_size));
        for (std::uint64_t i = 0; i < count; ++i) {
            auto element = read_element(cursor);
            if (!element) return Result(std::unexpected(std::move(element.error())));
            elements.push_back(std::move(*element));
        }
        return Result(std::move(elements));
    };
}

}  // namespace pak

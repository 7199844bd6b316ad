#include "manifest/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

#include "common/hex.hpp"
#include "common/huge_pages.hpp"

namespace pak::manifest {
namespace {

// Bytes that cannot appear raw inside a JSON string.
bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Whether any of eight bytes needs an escape, tested all at once: digests,
// URLs and keys make up most of a manifest and almost never need one.
bool word_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGHS = 0x8080808080808080;
    auto has_zero = [](std::uint64_t value) { return ((value - ONES) & ~value & HIGHS) != 0; };
    const bool has_control = ((word - 0x20 * ONES) & ~word & HIGHS) != 0;
    return has_control || has_zero(word ^ ('"' * ONES)) || has_zero(word ^ ('\\' * ONES));
}

// The length of the leading run of bytes that need no escape.
std::size_t plain_prefix(std::string_view text) {
    std::size_t index = 0;
    for (; index + 8 <= text.size(); index += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + index, sizeof word);
        if (word_needs_escape(word)) break;
    }
    while (index < text.size() && !needs_escape(static_cast<unsigned char>(text[index]))) ++index;
    return index;
}

void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: {
            char escape[] = {'\\', 'u', '0', '0', '0', '0'};
            hex_encode_into(std::span(&byte, 1), escape + 4);
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

// The text grows by doubling from a small start, so a manifest of a million
// members costs a few dozen reallocations, not one per member.
JsonWriter::JsonWriter() { text_.reserve(128); }

JsonWriter JsonWriter::inside_objects(std::size_t depth, bool innermost_has_members, std::string buffer) {
    JsonWriter writer;
    buffer.clear();
    if (buffer.capacity() > writer.text_.capacity()) writer.text_ = std::move(buffer);
    // An object that holds an open one has that member at least.
    writer.levels_.assign(depth, Level{'}', true});
    if (depth > 0) writer.levels_.back().has_members = innermost_has_members;
    return writer;
}

void JsonWriter::begin_object() { open('{', '}'); }
void JsonWriter::end_object() { close(); }
void JsonWriter::begin_array() { open('[', ']'); }
void JsonWriter::end_array() { close(); }

void JsonWriter::key(std::string_view name) {
    make_room(escaped_bound(name) + 2);
    begin_value();
    append_string(name);
    text_ += ": ";
    after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
    make_room(escaped_bound(text));
    begin_value();
    append_string(text);
}

void JsonWriter::value(std::uint64_t number) {
    make_room(20);
    begin_value();
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    text_.append(digits, result.ptr);
}

void JsonWriter::null() {
    make_room(4);
    begin_value();
    text_ += "null";
}

std::string JsonWriter::take() {
    levels_.clear();
    after_key_ = false;
    return std::exchange(text_, std::string());
}

// A value right after its key stays on the key's line; any other member or
// element starts a new line, after a comma unless it is the first.
void JsonWriter::begin_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.has_members) text_ += ',';
    level.has_members = true;
    line_break(levels_.size());
}

void JsonWriter::open(char opening, char closing) {
    make_room(1);
    begin_value();
    text_ += opening;
    levels_.push_back(Level{closing, false});
}

void JsonWriter::close() {
    if (levels_.empty()) return;
    make_room(1);
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.has_members) line_break(levels_.size());
    text_ += level.closing;
}

std::size_t JsonWriter::escaped_bound(std::string_view text) {
    // Quotes, and at most six bytes (\u00xx) for each byte of the text.
    return 2 + 6 * text.size();
}

// Every public call first makes room for all it may append, the separator and
// indent of a new line included, so the text never grows behind our back.
void JsonWriter::make_room(std::size_t payload) {
    const std::size_t needed = payload + 2 + 2 * levels_.size();
    if (text_.capacity() - text_.size() >= needed) return;
    // Grow into a fresh buffer rather than with reserve(), so that the new
    // pages can be advised before the copy first touches them.
    std::string grown;
    grown.reserve(std::max(2 * text_.capacity(), text_.size() + needed));
    // A manifest of a million members is a few hundred megabytes.
    advise_huge_pages(grown.data(), grown.capacity());
    grown.append(text_);
    text_.swap(grown);
}

void JsonWriter::line_break(std::size_t depth) {
    text_ += '\n';
    text_.append(2 * depth, ' ');
}

void JsonWriter::append_string(std::string_view text) {
    text_ += '"';
    // Copy runs of plain bytes in one piece; escapes are rare.
    while (true) {
        const std::size_t plain = plain_prefix(text);
        text_.append(text.data(), plain);
        if (plain == text.size()) break;
        append_escape(text_, static_cast<unsigned char>(text[plain]));
        text.remove_prefix(plain + 1);
    }
    text_ += '"';
}

}  // namespace pak::manifest

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pak::manifest {

// Streams pretty-printed JSON straight into one text buffer, in the layout of
// manifest.json: two-space indent, "key": value, {} and [] when empty, no
// trailing newline. The caller keeps the nesting well formed: a key before
// every object member, a value after every key.
class JsonWriter {
public:
    JsonWriter();

    // A writer that goes on inside `depth` open objects, as if it had written
    // their openings and, when `innermost_has_members`, a member of the
    // innermost one: a long document can be written in pieces this way, each
    // by a writer of its own. Writes into `buffer`, emptied first, keeping
    // its room.
    static JsonWriter inside_objects(std::size_t depth, bool innermost_has_members, std::string buffer = {});

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // The key of the next object member.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(std::uint64_t number);
    void null();

    // Moves the finished text out; the writer is empty afterwards.
    std::string take();

private:
    struct Level {
        char closing;
        bool has_members;
    };

    static std::size_t escaped_bound(std::string_view text);
    void make_room(std::size_t payload);
    void begin_value();
    void open(char opening, char closing);
    void close();
    void line_break(std::size_t depth);
    void append_string(std::string_view text);

    std::string text_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

}  // namespace pak::manifest

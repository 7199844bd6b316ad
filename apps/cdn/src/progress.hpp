#pragma once

#include <cstdint>
#include <string_view>

#include "common/progress_line.hpp"

namespace pak::cdn {

// The line that shows how far a long step of a command is:
// "<command> <what>: <done> of <total>", then the megabytes and, after a
// second, the rate. Shown only when standard error is a terminal, and
// cleared before the report is printed.
class Progress : public ProgressLine {
public:
    // `command` starts the line ("verify").
    explicit Progress(std::string_view command);

    // Starts a step of `total` items; `what` names them ("shards").
    void start(std::string_view what, std::uint64_t total) { begin_step(what, total); }

    // Counts finished items; callable from any thread.
    void advance(std::uint64_t items, std::uint64_t bytes = 0) { ProgressLine::advance(items, bytes); }
};

}  // namespace pak::cdn

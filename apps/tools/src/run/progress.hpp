// The progress line on a terminal's standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace pak::tools::progress {

// One line on standard error for a person watching a bake: the phase,
// entries done of the phase's total, megabytes and rate. Shown only when
// standard error is a terminal, so scripts see exactly the usual output;
// redrawn at most ten times a second by a thread of its own.

// Starts the line when standard error is a terminal; otherwise every call
// below only counts.
void start_if_terminal();

// A new phase; `total` 0 when it has no count of its own.
void begin_phase(std::string_view name, std::uint64_t total);

// `entries` more done, holding `bytes` bytes. Callable from any thread.
void advance(std::uint64_t entries, std::uint64_t bytes);

// Clears the line, before the summary or error line is printed.
void stop();

// The line for one scope: started when standard error is a terminal, cleared when the scope ends.
class Line {
public:
    Line() { start_if_terminal(); }
    ~Line() { stop(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
};

}  // namespace pak::tools::progress

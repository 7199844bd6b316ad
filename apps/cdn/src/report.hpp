#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"

namespace pak::cdn {

// What a command gives the driver: its answer, or why it could not do its
// work. Only the driver turns the error into text.
template <class T>
using CdnResult = std::expected<T, client::ClientError>;

// A step of pak-cdn itself that will not go on, worded for the user.
inline std::unexpected<client::ClientError> refused(std::string message) {
    return std::unexpected(client::ClientError::of(client::ClientError::Kind::Refused, std::move(message)));
}

// One thing found, at a path relative to the source.
struct Finding {
    std::string path;
    std::string message;

    friend auto operator<=>(const Finding&, const Finding&) = default;
};

// Problems and notes gathered by a check; safe to add to from several threads.
class Findings {
public:
    void problem(std::string path, std::string message);
    void note(std::string path, std::string message);

    // Both lists sorted by path, so that a report does not depend on the
    // order in which parallel work finished.
    std::vector<Finding> problems() const;
    std::vector<Finding> notes() const;
    std::size_t problem_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<Finding> problems_;
    std::vector<Finding> notes_;
};

// "<path>: <message>" lines on standard output; notes say so after the path.
void print_findings(const Findings& findings);

// The findings grouped by kind, for a reader at a terminal: one line per
// kind, "<path>: <message>" for a kind met once, "<first path> and <n> more:
// <kind>" for one met more often, notes after problems as above.
void print_grouped_findings(const Findings& findings);

// The kind of a finding: its message with every word that names a
// particular (a number, a digest, a path, a quoted text) shown as "…".
std::string kind_of(std::string_view message);

// The findings as JSON arrays of {"path", "message"} objects.
nlohmann::ordered_json to_json(const std::vector<Finding>& findings);

// Prints one JSON document and a newline on standard output. Texts that are
// not valid UTF-8 (file names found on disk) are shown with replacement characters.
void print_json(const nlohmann::ordered_json& document);

// "1 note", "2 notes": a count and its noun in the right number.
std::string count_of(std::uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace pak::cdn

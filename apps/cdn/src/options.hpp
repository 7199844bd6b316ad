#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pak::cdn {

struct VerifyOptions {
    std::string source;
    std::string endpoint;  // for s3:// sources; empty: from the environment
    unsigned jobs = 1;
    bool json = false;
};

struct DiffOptions {
    std::string old_source;
    std::string new_source;
    std::string endpoint;
    bool json = false;
};

struct PruneOptions {
    std::string directory;  // or an s3:// store
    std::string endpoint;
    bool dry_run = false;
    bool json = false;
    // Unreferenced files and objects younger than this many seconds stay;
    // unset: none on disk, seven days in a bucket.
    std::optional<std::int64_t> keep_younger_than;
};

struct GetOptions {
    std::string source;
    std::string endpoint;
    std::string label;
    std::uint32_t file_id = 0;
    std::string output;  // empty: standard output
};

enum class LinkMode { Copy, Skip };

struct PublishOptions {
    std::string directory;
    std::string target;  // s3://BUCKET/PREFIX
    std::string endpoint;
    bool dry_run = false;
    bool json = false;
    unsigned jobs = 16;
    LinkMode links = LinkMode::Copy;
    std::int64_t mutable_max_age = 60;
};

// The options of the chosen subcommand, or the exit status of a command line
// that ended in the parser (help and version: 0, rejection: 2). The parser
// prints its own output.
using CommandLine = std::variant<VerifyOptions, DiffOptions, PruneOptions, GetOptions, PublishOptions, int>;

CommandLine parse_command_line(int argc, const char* const* argv);

// "90", "90s", "15m", "12h" or "7d" as seconds; nothing for another text.
std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace pak::cdn

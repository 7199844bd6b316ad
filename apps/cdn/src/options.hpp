#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/http_settings.hpp"
#include "http_options.hpp"

namespace pak::cdn {

// How a client trusts a store's release, as given on the command line.
struct TrustArguments {
    std::string key_file;    // --trusted-key
    std::string key_base64;  // --trusted-key-string
    std::uint64_t min_sequence = 0;
    std::string state_file;  // --trust-state; empty: nothing remembered
    std::string channel;     // --channel; empty: the default channel, whose root is manifest.json
};

struct VerifyOptions {
    std::string source;
    std::string endpoint;  // for s3:// sources; empty: from the environment
    unsigned jobs = 1;
    bool json = false;
    bool verbose = false;  // every finding on its own line, also at a terminal
    bool quiet = false;    // the summary line alone
    client::HttpSettings http;
    LinkCheck links = LinkCheck::Headers;
    TrustArguments trust;
};

struct DiffOptions {
    std::string old_source;
    std::string new_source;
    std::string endpoint;
    bool json = false;
    bool exit_code = false;  // status 1 when the stores differ
    client::HttpSettings http;
    TrustArguments trust;
};

// The current release, the one before it to roll back to, and one more
// for a bad patch discovered late.
inline constexpr std::uint32_t DEFAULT_KEEP_RELEASES = 3;

struct PruneOptions {
    std::string directory;  // or an s3:// store
    std::string endpoint;
    bool dry_run = false;
    bool json = false;
    bool force = false;  // also clear what a bake stopped before the first release left
    // Unreferenced files and objects younger than this many seconds stay;
    // unset: none on disk, seven days in a bucket.
    std::optional<std::int64_t> keep_younger_than;
    // The last this many releases of each channel's history keep every
    // object they need.
    std::uint32_t keep_releases = DEFAULT_KEEP_RELEASES;
    client::HttpLimits limits;  // of the requests to a bucket
};

struct ReleasesOptions {
    std::string source;
    std::string endpoint;
    bool json = false;
    std::optional<std::string> channel;  // only this channel's history
    client::HttpSettings http;
};

struct GetOptions {
    std::string source;
    std::string endpoint;
    std::string label;
    std::uint32_t file_id = 0;
    std::string output;  // empty: standard output
    client::HttpSettings http;
    TrustArguments trust;
};

struct SignOptions {
    std::string directory;
    std::string key;            // the secret key file
    std::string password_file;  // empty: ask on the terminal when the key is encrypted
    std::uint32_t expires_in_days = 30;
    std::optional<std::uint64_t> sequence;  // --sequence; unset: one more than the highest signed
};

// A channel's root pointed at another release, on disk: rollback to an
// older release of the channel, promote to another channel's current one.
struct RepointOptions {
    std::string directory;
    std::string key;            // the secret key file; empty: the store must be unsigned
    std::string password_file;  // empty: ask on the terminal when the key is encrypted
    std::uint32_t expires_in_days = 30;
    bool dry_run = false;
};

struct RollbackOptions {
    RepointOptions store;
    std::string release;  // --to: a release id, or a unique prefix of one
    std::string channel;  // "" the default one
    std::string endpoint;  // for an s3:// store; empty: from the environment
};

struct PromoteOptions {
    RepointOptions store;
    std::string from;  // channels; "" the default one
    std::string to;
    std::string endpoint;  // for an s3:// store; empty: from the environment
};

enum class LinkMode { Copy, Skip };

// The most requests a publish keeps in flight: past the point where a
// gateway stops answering more requests a second.
inline constexpr unsigned MAX_PUBLISH_JOBS = 256;
// Against one radosgw, requests a second rise with the requests in flight up
// to about 32 and stay level past it (bench/publish.sh --curve).
inline constexpr unsigned DEFAULT_PUBLISH_JOBS = 32;

struct PublishOptions {
    std::string directory;
    std::string target;  // s3://BUCKET/PREFIX
    std::string endpoint;
    bool dry_run = false;
    bool json = false;
    // Shards already in the bucket are kept only when their ETag is the MD5 of the bake's bytes.
    bool repair = false;
    unsigned jobs = DEFAULT_PUBLISH_JOBS;
    LinkMode links = LinkMode::Copy;
    std::int64_t mutable_max_age = 60;
    client::HttpLimits limits;
    // "" the default channel; else the directory's channels/NAME/manifest.json
    // goes up as the bucket's root of that channel, and no other root.
    std::string channel;
};

// The options of the chosen subcommand, or the exit status of a command line
// that ended in the parser (help and version: 0, rejection: 2). The parser
// prints its own output.
using CommandLine =
    std::variant<VerifyOptions, DiffOptions, PruneOptions, GetOptions, SignOptions, PublishOptions, RollbackOptions,
                 PromoteOptions, ReleasesOptions, int>;

CommandLine parse_command_line(int argc, const char* const* argv);

// "90", "90s", "15m", "12h" or "7d" as seconds; nothing for another text.
std::optional<std::int64_t> parse_duration(std::string_view text);

}  // namespace pak::cdn

#include "http_options.hpp"

#include <fmt/format.h>

namespace pak::cdn {
namespace {

// One day: 24 * 60 * 60 seconds.
constexpr unsigned MAX_TIMEOUT_SECONDS = 86400;
constexpr unsigned MAX_RETRIES = 20;

}  // namespace

void add_transfer_options(CLI::App& command, client::HttpLimits& limits) {
    command
        .add_option_function<unsigned>(
            "--timeout", [&limits](unsigned seconds) { limits.transfer_timeout = std::chrono::seconds(seconds); },
            fmt::format("Over HTTP and to S3, the most seconds one transfer may take (default: {})",
                        limits.transfer_timeout.count()))
        ->type_name("SECONDS")
        ->check(CLI::Range(1u, MAX_TIMEOUT_SECONDS));
    command
        .add_option("--retries", limits.retries,
                    fmt::format("Over HTTP and to S3, how many more times a request answered 429 or 5xx, timed out or "
                                "cut off is tried (default: {})",
                                limits.retries))
        ->type_name("N")
        ->check(CLI::Range(0u, MAX_RETRIES));
}

void add_http_options(CLI::App& command, client::HttpSettings& settings) {
    add_transfer_options(command, settings.limits);
    // The line is checked here and kept only in the settings, which wipe it;
    // no message repeats it.
    command
        .add_option_function<std::vector<std::string>>(
            "--header",
            [&settings](const std::vector<std::string>& lines) {
                for (const std::string& line : lines) settings.headers.add(line);
            },
            "Over HTTP, a header line 'Name: value' sent with every request (repeatable; never printed)")
        ->type_name("'NAME: VALUE'")
        ->check([](const std::string& line) { return client::header_line_problem(line).value_or(""); });
}

void add_link_option(CLI::App& command, LinkCheck& links) {
    command
        .add_option_function<std::string>(
            "--links", [&links](const std::string& mode) { links = mode == "full" ? LinkCheck::Full : LinkCheck::None; },
            "Over HTTP, 'full' fetches every convention link's bytes, 'none' skips links (for hosts that serve none); "
            "by default a link whose answer gives its shard's size and an ETag naming the shard's content (its MD5 "
            "or SHA-256) is not fetched again")
        ->type_name("full|none")
        ->check(CLI::IsMember({"full", "none"}).description(""));
}

}  // namespace pak::cdn

#pragma once

#include <CLI/CLI.hpp>

#include "client/http_settings.hpp"

namespace pak::cdn {

// How verify checks the convention links of a store over HTTP.
enum class LinkCheck {
    Headers,  // by a request without the body, fetching the bytes only where the answer proves nothing
    Full,     // by fetching every link's bytes
    None,     // not at all: the host serves no links
};

// Adds --timeout and --retries, which bound every request over HTTP and to S3, to a subcommand.
void add_transfer_options(CLI::App& command, client::HttpLimits& limits);

// Adds --timeout, --retries and --header (which reaches a store over HTTP) to a subcommand.
void add_http_options(CLI::App& command, client::HttpSettings& settings);

// Adds --links to a subcommand.
void add_link_option(CLI::App& command, LinkCheck& links);

}  // namespace pak::cdn

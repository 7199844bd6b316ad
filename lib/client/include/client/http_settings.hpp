#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pak::client {

// Further attempts of a request that failed in a way another try may not
// meet, over HTTP and to S3 alike. As rclone's low-level retries: at a
// server that refuses one request in five, one is lost with odds of 5^-11
// (about 2 in 10^8), so a whole retail release of about 1.7 million
// requests gets through 96 times in 100, where 3 would lose some 2,700 of
// them. A server that keeps failing is told apart by a run of failures, not
// by waiting out every request's tries.
inline constexpr unsigned DEFAULT_RETRIES = 10;

// Limits of every HTTP transfer.
struct HttpLimits {
    std::chrono::seconds connect_timeout{10};
    // A transfer that moves no byte for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
    // Every transfer ends by this deadline, however slowly it goes on. A slow
    // but honest CDN (1 MB/s) delivers the largest file a bake writes in it.
    std::chrono::seconds transfer_timeout{600};
    // Transfers in flight at once in a batch, whatever the caller asks for.
    unsigned max_parallel = 16;
    // Further attempts of a request answered 429 or 5xx, timed out or cut
    // off, each after a wait that doubles from `first_backoff` up to
    // `longest_backoff` unless the server asks for another (Retry-After); no
    // wait is longer than `longest_wait`. A dead server then costs a request
    // about 40 s of the default retries, not minutes.
    unsigned retries = DEFAULT_RETRIES;
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds longest_wait{60'000};
    std::chrono::milliseconds longest_backoff{5'000};
};

// Request header lines ("Name: value") sent with every request: often
// credentials, so they are wiped from memory when the value goes and are
// never printed.
class SecretHeaders {
public:
    SecretHeaders() = default;
    SecretHeaders(const SecretHeaders& other) : lines_(other.lines_) {}
    SecretHeaders& operator=(const SecretHeaders& other);
    ~SecretHeaders();

    void add(std::string line) { lines_.push_back(std::move(line)); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    void wipe();

    std::vector<std::string> lines_;
};

// How to reach a store over HTTP.
struct HttpSettings {
    HttpLimits limits;
    SecretHeaders headers;
};

// Why a header line cannot be sent, without repeating the line (it may hold
// a secret); nothing when it is a valid "Name: value" line.
std::optional<std::string> header_line_problem(std::string_view line);

// Sets on a libcurl easy handle what every transfer of the client does
// alike: the URL, http and https only, no signals, the user agent, and how
// long connecting and a stall may take.
void set_transfer_basics(void* easy, const std::string& url, std::chrono::seconds connect_timeout,
                         std::chrono::seconds stall_timeout);

// The URL with its query, which may hold a signed URL's token, replaced by "?...".
std::string without_query(std::string_view url);

}  // namespace pak::client

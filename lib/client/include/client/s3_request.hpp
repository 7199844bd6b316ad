#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/http_settings.hpp"
#include "client/s3_settings.hpp"
#include "client/source.hpp"
#include "client/transfer_pump.hpp"

namespace pak::client {

namespace detail {
struct S3Transfer;
}  // namespace detail

// Limits and retry policy of every request to object storage.
struct S3Limits {
    // The same limits as the command line gives HTTP transfers.
    static S3Limits of(const HttpLimits& http);

    std::chrono::seconds connect_timeout{10};
    // A transfer that moves no byte for this long is abandoned (and retried).
    std::chrono::seconds stall_timeout{30};
    // Every try ends by this deadline, however slowly it goes on: even a
    // large boot pack on a slow link arrives in the default.
    std::chrono::seconds transfer_timeout{600};
    // Requests in flight at once, whatever the caller asks for.
    unsigned max_parallel = 64;
    // Tries of one request before its failure is final: 5xx, 429, timeouts
    // and dropped or refused connections are tried again after a pause that
    // doubles each time from `first_backoff`.
    unsigned attempts = DEFAULT_RETRIES + 1;
    std::chrono::milliseconds first_backoff{200};
};

// One signed request. The key is the object's whole key in the bucket
// (empty for the bucket itself); the query is already in its canonical form:
// parameters sorted, values percent-encoded, a value-less one written "name=".
struct S3Request {
    std::string method = "GET";
    std::string key;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // The body's SHA-256 in hex when the caller has it already; computed otherwise.
    std::string payload_sha256;
    // The most bytes of response body kept; a larger body fails the request.
    std::uint64_t response_limit = 1 << 20;
};

// What the server answered.
struct S3Response {
    long status = 0;
    Bytes body;
    std::string etag;  // without its quotes
    std::string last_modified;
    std::string content_type;
    std::string cache_control;
    std::uint64_t content_length = 0;
    bool too_large = false;  // the body went past the request's limit and was cut off

    bool ok() const { return status >= 200 && status < 300; }
    // "HTTP 403 SignatureDoesNotMatch": the status and the error code of an
    // S3 error document, when the body has one.
    std::string describe() const;
};

// Builds request `index` when it is about to start (so that a large batch
// holds only the bodies in flight); an error ends that request unsent and
// reaches the consumer as it is.
using S3RequestMaker = std::function<std::expected<S3Request, ClientError>(std::size_t index)>;
// Receives each final outcome: an answer (of any status, after the
// retries) or the transport's failure, a Fetch error that names no object
// (the caller knows how to name it). Returning false starts no further request.
using S3ResponseConsumer = std::function<bool(std::size_t index, std::expected<S3Response, ClientError>&& outcome)>;

// Sends SigV4-signed requests to one bucket, in parallel on the calling
// thread (libcurl's multi interface) over connections that are kept and reused.
class S3Connection {
public:
    ~S3Connection();
    S3Connection(const S3Connection&) = delete;
    S3Connection& operator=(const S3Connection&) = delete;

    static std::expected<std::unique_ptr<S3Connection>, ClientError> open(S3Settings settings, std::string bucket,
                                                                         S3Limits limits = {});

    const std::string& bucket() const { return bucket_; }

    // Runs `count` requests with up to `parallel` at once; `ready`, when
    // set, holds the next one back as the pump's batch says.
    void run(std::size_t count, unsigned parallel, const S3RequestMaker& make, const S3ResponseConsumer& consume,
             const std::function<bool()>& ready = {});

    // One request, with its retries.
    std::expected<S3Response, ClientError> run_one(S3Request request);

    // Requests sent so far by method, every attempt counted.
    std::map<std::string, std::uint64_t> request_counts() const;

    // The URL of an object key (or of the bucket for ""), as it is requested.
    std::string url_of(std::string_view key, std::string_view query) const;

private:
    S3Connection(S3Settings settings, std::string bucket, S3Limits limits, std::unique_ptr<TransferPump> pump);

    // Sets one attempt of a request on its easy handle, signed.
    void prepare(detail::S3Transfer& transfer);
    // What the consumer of a batch is told of a request that has ended for good.
    static std::expected<S3Response, ClientError> outcome_of(detail::S3Transfer& transfer, const TransferEnd& end);

    S3Settings settings_;
    std::string bucket_;
    S3Limits limits_;
    std::string base_;        // scheme://host[:port] (with the bucket as host part on Amazon S3)
    bool path_style_ = true;  // "/bucket/key" paths; Amazon S3 itself takes the bucket in the host name
    std::string signing_;     // "aws:amz:REGION:s3"
    std::unique_ptr<TransferPump> pump_;
    std::array<std::atomic<std::uint64_t>, 6> counts_{};
};

// Every byte but unreserved characters percent-encoded ("/" too unless `keep_slash`), as SigV4 wants it.
std::string s3_encode(std::string_view text, bool keep_slash);

// Base64 of bytes.
std::string base64_of(std::span<const std::uint8_t> bytes);

// The MD5 of bytes (the ETag of a single-part object).
std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> bytes);

}  // namespace pak::client

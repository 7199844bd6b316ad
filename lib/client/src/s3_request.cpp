// Every request to object storage goes out from here, signed by libcurl.

#include "client/s3_request.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "client/http_settings.hpp"
#include "client/s3_xml.hpp"
#include "common/hex.hpp"
#include "manifest/digest.hpp"

namespace pak::client {

namespace detail {

// One request through its attempts, with its answer so far.
struct S3Transfer : PumpedTransfer {
    S3Request request;
    S3Response response;
    curl_slist* header_list = nullptr;
    // Why its maker would not have it made.
    std::optional<ClientError> refusal;

    ~S3Transfer() override { free_header_lines(header_list); }
};

}  // namespace detail

namespace {

using detail::S3Transfer;

constexpr std::chrono::milliseconds LONGEST_BACKOFF{5000};
constexpr std::size_t HEADER_VALUE_LIMIT = 1024;
// The position here is also the index into counts_. The last entry collects every method not named
// before it.
constexpr std::array<std::string_view, 6> METHODS = {"GET", "HEAD", "PUT", "POST", "DELETE", "other"};

std::size_t method_slot(std::string_view method) {
    const auto found = std::find(METHODS.begin(), METHODS.end(), method);
    // An unknown method is found at end(), index 6, and min brings it down to 5, the slot of
    // "other".
    return static_cast<std::size_t>(std::min<std::ptrdiff_t>(found - METHODS.begin(), METHODS.size() - 1));
}

// A request that got no answer; the caller names the object it was for.
ClientError transport_error(std::string message) {
    return ClientError::fetch({}, FetchError{FetchError::Kind::Failed, std::move(message)});
}

// Keeps the few response headers the callers use; each starts afresh with
// every status line (a 100 Continue comes before the real answer).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = static_cast<S3Transfer*>(user)->response;
    const std::size_t length = size * count;
    const HeaderLine line = read_header_line(std::string_view(data, length));
    if (line.starts_answer) {
        response.etag.clear();
        response.last_modified.clear();
        response.content_type.clear();
        response.cache_control.clear();
        response.content_length = 0;
        return length;
    }
    const std::string_view name = line.name;
    std::string_view value = line.value.substr(0, HEADER_VALUE_LIMIT);
    if (same_header_name(name, "etag")) {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        response.etag = std::string(value);
    } else if (same_header_name(name, "last-modified")) {
        response.last_modified = std::string(value);
    } else if (same_header_name(name, "content-type")) {
        response.content_type = std::string(value);
    } else if (same_header_name(name, "cache-control")) {
        response.cache_control = std::string(value);
    } else if (same_header_name(name, "content-length")) {
        std::uint64_t number = 0;
        for (const char c : value) {
            if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10) break;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        response.content_length = number;
    }
    return length;
}

}  // namespace

S3Limits S3Limits::of(const HttpLimits& http) {
    S3Limits limits;
    limits.connect_timeout = http.connect_timeout;
    limits.stall_timeout = http.stall_timeout;
    limits.transfer_timeout = http.transfer_timeout;
    limits.attempts = http.retries + 1;
    return limits;
}

std::string s3_encode(std::string_view text, bool keep_slash) { return percent_encode(text, keep_slash); }

std::string base64_of(std::span<const std::uint8_t> bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero, hence the + 1. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and
    // the resize drops the zero.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

std::string S3Response::describe() const {
    const std::string code = s3_error_code(body);
    if (code.empty()) return fmt::format("HTTP {}", status);
    return fmt::format("HTTP {} {}", status, code);
}

S3Connection::S3Connection(S3Settings settings, std::string bucket, S3Limits limits, std::unique_ptr<TransferPump> pump)
    : settings_(std::move(settings)), bucket_(std::move(bucket)), limits_(limits), pump_(std::move(pump)) {
    signing_ = fmt::format("aws:amz:{}:s3", settings_.region);
    if (!settings_.endpoint.empty()) {
        base_ = settings_.endpoint;
    } else if (bucket_.find('.') == std::string::npos) {
        // Amazon S3 names the bucket in the host; a dotted name would not match its certificate.
        base_ = fmt::format("https://{}.s3.{}.amazonaws.com", bucket_, settings_.region);
        path_style_ = false;
    } else {
        base_ = fmt::format("https://s3.{}.amazonaws.com", settings_.region);
    }
}

// Defined here because the unique_ptr can destroy Transfers only where that type is complete.
S3Connection::~S3Connection() = default;

std::expected<std::unique_ptr<S3Connection>, ClientError> S3Connection::open(S3Settings settings, std::string bucket,
                                                                            S3Limits limits) {
    auto pump = TransferPump::start();
    if (pump == nullptr) return std::unexpected(ClientError::of(ClientError::Kind::Io, "cannot start libcurl"));
    return std::unique_ptr<S3Connection>(new S3Connection(std::move(settings), std::move(bucket), limits, std::move(pump)));
}

std::string S3Connection::url_of(std::string_view key, std::string_view query) const {
    std::string url = base_;
    if (path_style_) {
        url.push_back('/');
        url.append(bucket_);
    }
    // An empty key addresses the bucket itself. In path style the URL then ends with the bucket
    // name; in the host form the slash is still needed as the path.
    if (!key.empty() || !path_style_) {
        url.push_back('/');
        url.append(s3_encode(key, true));
    }
    if (!query.empty()) url += fmt::format("?{}", query);
    return url;
}

// Counts tries, not objects: send adds one each time, so a GET that succeeds on its third try
// counts as 3. Methods that were not used are left out of the map.
std::map<std::string, std::uint64_t> S3Connection::request_counts() const {
    std::map<std::string, std::uint64_t> counts;
    for (std::size_t slot = 0; slot < METHODS.size(); ++slot) {
        const std::uint64_t count = counts_[slot].load(std::memory_order_relaxed);
        if (count > 0) counts.emplace(METHODS[slot], count);
    }
    return counts;
}

std::expected<S3Response, ClientError> S3Connection::run_one(S3Request request) {
    std::expected<S3Response, ClientError> outcome = std::unexpected(transport_error("not sent"));
    // run calls the maker once per index and keeps the request for further tries, so moving it out
    // is fine. run hands over index 0 before it returns, which replaces the placeholder above.
    run(
        1, 1, [&](std::size_t) -> std::expected<S3Request, ClientError> { return std::move(request); },
        [&](std::size_t, std::expected<S3Response, ClientError>&& result) {
            outcome = std::move(result);
            return true;
        });
    return outcome;
}

void S3Connection::prepare(S3Transfer& transfer) {
    transfer.response = {};
    free_header_lines(transfer.header_list);
    transfer.header_list = nullptr;
    const S3Request& request = transfer.request;
    counts_[method_slot(request.method)].fetch_add(1, std::memory_order_relaxed);

    // libcurl signs what it is given; it does not add the payload hash itself.
    manifest::Sha256 hasher;
    auto add_header = [&](const std::string& line) {
        transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
    };
    add_header(fmt::format("x-amz-content-sha256: {}", request.payload_sha256.empty()
                                                           ? manifest::to_hex(hasher.digest(request.body))
                                                           : request.payload_sha256));
    if (!settings_.session_token.empty()) {
        Secret line(fmt::format("x-amz-security-token: {}", settings_.session_token.reveal()));
        add_header(line.reveal());
    }
    for (const auto& [name, value] : request.headers) add_header(fmt::format("{}: {}", name, value));

    CURL* easy = transfer.easy;
    set_transfer_basics(easy, url_of(request.key, request.query), limits_.connect_timeout, limits_.stall_timeout);
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing_.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.access_key_id.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.secret_access_key.reveal().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method != "DELETE") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
        }
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
}

std::expected<S3Response, ClientError> S3Connection::outcome_of(S3Transfer& transfer, const TransferEnd& end) {
    switch (end.kind) {
        case TransferEnd::Kind::Refused: return std::unexpected(std::move(*transfer.refusal));
        case TransferEnd::Kind::NoHandle: return std::unexpected(transport_error("cannot start a transfer"));
        case TransferEnd::Kind::Abandoned:
            return std::unexpected(transport_error("not sent again: an earlier request failed"));
        case TransferEnd::Kind::Ran: break;
    }
    const auto code = static_cast<CURLcode>(end.code);
    if (code != CURLE_OK && !transfer.too_large) {
        const std::string_view detail = transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return std::unexpected(transport_error(fmt::format(
            "{}{}", detail, transfer.attempt > 1 ? fmt::format(" (after {} tries)", transfer.attempt) : std::string())));
    }
    S3Response response = std::move(transfer.response);
    response.status = end.status;
    response.body = std::move(transfer.body);
    response.too_large = transfer.too_large;
    return response;
}

void S3Connection::run(std::size_t count, unsigned parallel, const S3RequestMaker& make,
                       const S3ResponseConsumer& consume, const std::function<bool()>& ready) {
    TransferBatch batch;
    batch.ready = ready;
    batch.count = count;
    batch.parallel = parallel;
    batch.max_parallel = limits_.max_parallel;
    batch.pause = RetryPause{limits_.first_backoff, LONGEST_BACKOFF, LONGEST_BACKOFF, false, true};
    batch.narrow_when_busy = true;
    batch.make = [&](std::size_t index) {
        auto transfer = std::make_unique<S3Transfer>();
        transfer->tries = limits_.attempts;
        transfer->timeout = limits_.transfer_timeout;
        auto request = make(index);
        if (request) {
            transfer->body_limit = request->response_limit;
            transfer->request = std::move(*request);
        } else {
            transfer->refused = true;
            transfer->refusal = std::move(request.error());
        }
        return transfer;
    };
    batch.prepare = [&](PumpedTransfer& transfer) { prepare(static_cast<S3Transfer&>(transfer)); };
    batch.finish = [&](PumpedTransfer& transfer, const TransferEnd& end) {
        return consume(transfer.index, outcome_of(static_cast<S3Transfer&>(transfer), end));
    };
    pump_->run(batch);
}

}  // namespace pak::client

#include "client/http_source.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace pak::client {
namespace {

constexpr long HTTP_OK = 200;
constexpr long HTTP_NOT_FOUND = 404;
constexpr long HTTP_GONE = 410;
// Validators longer than this are not kept (nor compared).
constexpr std::size_t MAX_VALIDATOR_LENGTH = 256;

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

namespace detail {

// One request of a batch: what its answer said of the file, and why it was never made.
struct HttpTransfer : PumpedTransfer {
    bool head = false;
    ResponseHead response;
    std::optional<FetchError> not_made;
};

// The pump, whose connection cache serves every transfer of the source, and
// the header lines of every request.
struct HttpConnections {
    std::unique_ptr<TransferPump> pump;
    curl_slist* headers = nullptr;

    // The handles go first: they were given the header lines.
    ~HttpConnections() {
        pump.reset();
        free_header_lines(headers);
    }
};

}  // namespace detail

namespace {

using detail::HttpTransfer;

// Keeps the validators of the answer; a new answer (a retry, an interim
// response) starts them afresh.
std::size_t note_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    const HeaderLine line = read_header_line(std::string_view(data, length));
    if (line.starts_answer) {
        transfer.response.etag.clear();
        transfer.response.last_modified.clear();
        return length;
    }
    if (line.value.size() > MAX_VALIDATOR_LENGTH) return length;
    if (same_header_name(line.name, "etag")) transfer.response.etag = line.value;
    if (same_header_name(line.name, "last-modified")) transfer.response.last_modified = line.value;
    return length;
}

FetchError status_error(long status) {
    if (status == HTTP_NOT_FOUND || status == HTTP_GONE) {
        return FetchError{FetchError::Kind::Missing, fmt::format("missing (HTTP {})", status)};
    }
    return FetchError{FetchError::Kind::Failed, fmt::format("HTTP {}", status)};
}

std::optional<FetchError> transfer_error(const HttpTransfer& transfer, const TransferEnd& end) {
    if (transfer.not_made) return transfer.not_made;
    if (end.kind == TransferEnd::Kind::NoHandle) return FetchError{FetchError::Kind::Failed, "cannot start a transfer"};
    // The status comes first: the body of an error page may well exceed the limit.
    if (end.status != 0 && end.status != HTTP_OK) return status_error(end.status);
    const auto code = static_cast<CURLcode>(end.code);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return FetchError{FetchError::Kind::TooLarge, fmt::format("more than the {} bytes expected", transfer.body_limit)};
    }
    if (code != CURLE_OK) {
        const std::string_view detail = transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return FetchError{FetchError::Kind::Failed, fmt::format("transfer failed: {}", detail)};
    }
    return std::nullopt;
}

// Whether another attempt may go better: the server was busy or failing, or
// the transfer timed out or lost its connection (not when it was answered
// otherwise, nor when its body was too large).
bool worth_retrying(const PumpedTransfer& transfer, const TransferEnd& end) {
    if (transient_status(end.status)) return true;
    if (end.status != 0 && end.status != HTTP_OK) return false;
    return !transfer.too_large && transient_code(end.code);
}

}  // namespace

std::string percent_encode_path(std::string_view path) { return percent_encode(path, true); }

HttpSource::HttpSource(std::string name, std::string base, std::string query, HttpSettings settings,
                       std::unique_ptr<detail::HttpConnections> connections)
    : name_(std::move(name)),
      base_(std::move(base)),
      query_(std::move(query)),
      settings_(std::move(settings)),
      connections_(std::move(connections)) {}

HttpSource::~HttpSource() { wipe(query_); }

std::expected<std::unique_ptr<HttpSource>, ClientError> HttpSource::open(const std::string& base_url,
                                                                        HttpSettings settings) {
    const auto failure = [](ClientError::Kind kind, std::string message) {
        return std::unexpected(ClientError::of(kind, std::move(message)));
    };
    if (!is_url(base_url)) return failure(ClientError::Kind::Setting, fmt::format("{} is not an http:// or https:// URL", base_url));
    const auto mark = base_url.find('?');
    if (base_url.find('#') != std::string::npos) {
        return failure(ClientError::Kind::Setting,
                       fmt::format("base URL {} must not have a fragment", without_query(base_url)));
    }
    for (const std::string& line : settings.headers.lines()) {
        if (auto problem = header_line_problem(line)) return failure(ClientError::Kind::Setting, *problem);
    }
    auto connections = std::make_unique<detail::HttpConnections>();
    connections->pump = TransferPump::start();
    if (connections->pump == nullptr) return failure(ClientError::Kind::Refused, "cannot start libcurl");
    for (const std::string& line : settings.headers.lines()) {
        curl_slist* longer = curl_slist_append(connections->headers, line.c_str());
        if (longer == nullptr) return failure(ClientError::Kind::Refused, "cannot start libcurl");
        connections->headers = longer;
    }
    std::string base = base_url.substr(0, mark);
    std::string query = mark == std::string::npos ? std::string() : base_url.substr(mark);
    if (!base.ends_with('/')) base.push_back('/');
    return std::unique_ptr<HttpSource>(new HttpSource(without_query(base_url), std::move(base), std::move(query),
                                                      std::move(settings), std::move(connections)));
}

std::string HttpSource::url_of(std::string_view path) const { return base_ + percent_encode_path(path) + query_; }

void HttpSource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) {
    fetch_many_described(requests, parallel,
                         [&](std::size_t index, FetchResult&& result, const ResponseHead&) {
                             consume(index, std::move(result));
                         });
}

void HttpSource::fetch_many_described(std::span<const FetchRequest> requests, unsigned parallel,
                                      const DescribedConsumer& consume) {
    run_batch(requests, parallel, false, [&](HttpTransfer& transfer, const TransferEnd& end) {
        if (auto error = transfer_error(transfer, end)) {
            consume(transfer.index, std::unexpected(std::move(*error)), transfer.response);
            return;
        }
        consume(transfer.index, std::move(transfer.body), transfer.response);
    });
}

void HttpSource::head_many(std::span<const FetchRequest> requests, unsigned parallel, const HeadConsumer& consume) {
    run_batch(requests, parallel, true, [&](HttpTransfer& transfer, const TransferEnd& end) {
        if (auto error = transfer_error(transfer, end)) {
            consume(transfer.index, std::unexpected(std::move(*error)));
            return;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) transfer.response.content_length = static_cast<std::uint64_t>(announced);
        consume(transfer.index, std::move(transfer.response));
    });
}

std::uint64_t HttpSource::retried_requests() const { return connections_->pump->retried_requests(); }

void HttpSource::prepare(HttpTransfer& transfer, const FetchRequest& request) const {
    const HttpLimits& limits = settings_.limits;
    transfer.response = {};
    CURL* easy = transfer.easy;
    set_transfer_basics(easy, url_of(request.path), limits.connect_timeout, limits.stall_timeout);
    if (connections_->headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, connections_->headers);
    if (transfer.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    // An answer without a body is judged by its caller, whatever length it announces.
    if (!transfer.head && request.size_limit > 0 && request.size_limit < static_cast<std::uint64_t>(INT64_MAX)) {
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.size_limit));
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
}

void HttpSource::run_batch(std::span<const FetchRequest> requests, unsigned parallel, bool head,
                           const Finished& finished) {
    const HttpLimits& limits = settings_.limits;
    TransferBatch batch;
    batch.count = requests.size();
    batch.parallel = parallel;
    batch.max_parallel = limits.max_parallel;
    batch.pause = RetryPause{limits.first_backoff, limits.longest_wait, limits.longest_backoff, true, false};
    batch.make = [&](std::size_t index) {
        auto transfer = std::make_unique<HttpTransfer>();
        transfer->tries = limits.retries + 1;
        transfer->timeout = limits.transfer_timeout;
        transfer->body_limit = requests[index].size_limit;
        transfer->keep_error_body = false;
        transfer->head = head;
        if (!is_safe_relative_path(requests[index].path)) {
            transfer->refused = true;
            transfer->not_made = FetchError{FetchError::Kind::Refused, "refused: not a plain relative path"};
        }
        return transfer;
    };
    batch.prepare = [&](PumpedTransfer& transfer) {
        prepare(static_cast<HttpTransfer&>(transfer), requests[transfer.index]);
    };
    batch.worth_retrying = worth_retrying;
    batch.finish = [&](PumpedTransfer& transfer, const TransferEnd& end) {
        finished(static_cast<HttpTransfer&>(transfer), end);
        return true;
    };
    connections_->pump->run(batch);
}

}  // namespace pak::client

#include "client/http_source.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <vector>

#include "common/hex.hpp"

namespace pak::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long HTTP_OK = 200;
constexpr long HTTP_NOT_FOUND = 404;
constexpr long HTTP_GONE = 410;
constexpr long HTTP_TOO_MANY_REQUESTS = 429;
// A body of unknown length gets room for this much at its first byte, and
// grows past it only by doubling; the room is address space, made resident
// only as the body fills it.
constexpr std::uint64_t ROOM_UP_FRONT = std::uint64_t{256} << 20;
// Validators longer than this are not kept (nor compared).
constexpr std::size_t MAX_VALIDATOR_LENGTH = 256;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

namespace detail {

// One request of a batch in flight: its attempt, the body so far and how it ended.
struct HttpTransfer {
    CURL* easy = nullptr;
    std::size_t index = 0;
    unsigned attempt = 0;
    bool head = false;
    std::uint64_t size_limit = 0;
    Bytes body;
    ResponseHead response;
    bool too_large = false;
    bool bad_status = false;
    // Why the request was never made (a refused path, no handle to make it with).
    std::optional<FetchError> not_made;
    char error_text[CURL_ERROR_SIZE] = {};
};

// The multi handle, whose connection cache serves every transfer of the
// source, the easy handles kept for reuse and the header lines of every request.
struct HttpConnections {
    CURLM* multi = nullptr;
    std::vector<CURL*> idle;
    curl_slist* headers = nullptr;

    ~HttpConnections() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        for (curl_slist* line = headers; line != nullptr; line = line->next) {
            OPENSSL_cleanse(line->data, std::strlen(line->data));
        }
        curl_slist_free_all(headers);
    }

    CURL* take_easy() {
        if (idle.empty()) return curl_easy_init();
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);
        return easy;
    }
};

}  // namespace detail

namespace {

using detail::HttpTransfer;

long response_code(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Room for the whole body at its first byte: its announced length, or up to
// ROOM_UP_FRONT when it has none, never more than its limit. Growing by
// doubling instead would hold the old and the new buffer at once, half again
// the limit, just as a body too large is about to be abandoned.
void make_room(HttpTransfer& transfer) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::uint64_t room = std::min(transfer.size_limit, ROOM_UP_FRONT);
    if (announced >= 0) room = std::min(room, static_cast<std::uint64_t>(announced));
    try {
        transfer.body.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc&) {
        // No address space for it up front: the body grows as it comes.
    }
}

// Appends a piece of the body; answering less than was offered aborts the
// transfer, which ends bodies of errors and bodies over the limit at once.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    if (response_code(transfer.easy) != HTTP_OK) {
        transfer.bad_status = true;
        return 0;
    }
    if (length > transfer.size_limit - transfer.body.size()) {
        transfer.too_large = true;
        return 0;
    }
    if (transfer.body.capacity() == 0) make_room(transfer);
    transfer.body.insert(transfer.body.end(), data, data + length);
    return length;
}

// Keeps the validators of the answer; a new answer (a retry, an interim
// response) starts them afresh.
std::size_t note_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.response.etag.clear();
        transfer.response.last_modified.clear();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (value.size() > MAX_VALIDATOR_LENGTH) return length;
    if (equal_ignoring_case(name, "etag")) transfer.response.etag = value;
    if (equal_ignoring_case(name, "last-modified")) transfer.response.last_modified = value;
    return length;
}

FetchError status_error(long status) {
    if (status == HTTP_NOT_FOUND || status == HTTP_GONE) {
        return FetchError{FetchError::Kind::Missing, fmt::format("missing (HTTP {})", status)};
    }
    return FetchError{FetchError::Kind::Failed, fmt::format("HTTP {}", status)};
}

std::optional<FetchError> transfer_error(HttpTransfer& transfer, CURLcode code) {
    if (transfer.not_made) return transfer.not_made;
    // The status comes first: the body of an error page may well exceed the limit.
    const long status = response_code(transfer.easy);
    if (status != 0 && status != HTTP_OK) return status_error(status);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return FetchError{FetchError::Kind::TooLarge, fmt::format("more than the {} bytes expected", transfer.size_limit)};
    }
    if (code != CURLE_OK) {
        const std::string_view detail =
            transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return FetchError{FetchError::Kind::Failed, fmt::format("transfer failed: {}", detail)};
    }
    return std::nullopt;
}

// Whether another attempt may go better: the server was busy or failing, or
// the transfer timed out or lost its connection.
bool worth_retrying(HttpTransfer& transfer, CURLcode code) {
    const long status = response_code(transfer.easy);
    if (status == HTTP_TOO_MANY_REQUESTS || (status >= 500 && status <= 599)) return true;
    if (status != 0 && status != HTTP_OK) return false;
    if (transfer.too_large) return false;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// How long to wait before the next attempt: what the server asked for, or a
// wait that doubles with each attempt; never longer than the limits allow.
std::chrono::milliseconds backoff(const HttpLimits& limits, HttpTransfer& transfer) {
    curl_off_t asked = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_RETRY_AFTER, &asked);
    std::chrono::milliseconds wait = limits.first_backoff;
    if (asked > 0) {
        wait = std::chrono::milliseconds(std::min<curl_off_t>(asked, limits.longest_wait.count() / 1000 + 1) * 1000);
    } else {
        for (unsigned attempt = 0; attempt < transfer.attempt && wait < limits.longest_wait; ++attempt) wait *= 2;
    }
    return std::min(wait, limits.longest_wait);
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
    init_curl_once();
    auto connections = std::make_unique<detail::HttpConnections>();
    connections->multi = curl_multi_init();
    if (connections->multi == nullptr) return failure(ClientError::Kind::Refused, "cannot start libcurl");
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

FetchResult HttpSource::fetch(std::string_view path, std::uint64_t size_limit) {
    const FetchRequest request{std::string(path), size_limit};
    FetchResult result = std::unexpected(FetchError{FetchError::Kind::Failed, "not fetched"});
    fetch_many(std::span(&request, 1), 1, [&](std::size_t, FetchResult&& fetched) { result = std::move(fetched); });
    return result;
}

void HttpSource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) {
    fetch_many_described(requests, parallel,
                         [&](std::size_t index, FetchResult&& result, const ResponseHead&) {
                             consume(index, std::move(result));
                         });
}

void HttpSource::fetch_many_described(std::span<const FetchRequest> requests, unsigned parallel,
                                      const DescribedConsumer& consume) {
    run_batch(requests, parallel, false, [&](HttpTransfer& transfer, int code) {
        if (auto error = transfer_error(transfer, static_cast<CURLcode>(code))) {
            consume(transfer.index, std::unexpected(std::move(*error)), transfer.response);
            return;
        }
        Bytes& body = transfer.body;
        // Room made up front for a body of unknown length goes back.
        if (body.capacity() - body.size() > body.size() + 65536) body.shrink_to_fit();
        consume(transfer.index, std::move(body), transfer.response);
    });
}

void HttpSource::head_many(std::span<const FetchRequest> requests, unsigned parallel, const HeadConsumer& consume) {
    run_batch(requests, parallel, true, [&](HttpTransfer& transfer, int code) {
        if (auto error = transfer_error(transfer, static_cast<CURLcode>(code))) {
            consume(transfer.index, std::unexpected(std::move(*error)));
            return;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) transfer.response.content_length = static_cast<std::uint64_t>(announced);
        consume(transfer.index, std::move(transfer.response));
    });
}

void HttpSource::run_batch(std::span<const FetchRequest> requests, unsigned parallel, bool head,
                           const Finished& finished) {
    const HttpLimits& limits = settings_.limits;
    const std::size_t width = std::clamp(parallel, 1u, std::max(limits.max_parallel, 1u));
    std::vector<std::unique_ptr<HttpTransfer>> active;
    // Requests waiting to be tried again, each until its time comes.
    struct Waiting {
        std::size_t index;
        unsigned attempt;
        Clock::time_point due;
    };
    std::deque<Waiting> waiting;
    std::vector<bool> retried(requests.size(), false);
    std::size_t next = 0;

    auto not_made = [&](std::size_t index, FetchError error) {
        HttpTransfer transfer;
        transfer.index = index;
        transfer.size_limit = requests[index].size_limit;
        transfer.not_made = std::move(error);
        finished(transfer, CURLE_OK);
    };

    auto start = [&](std::size_t index, unsigned attempt) {
        const FetchRequest& request = requests[index];
        if (!is_safe_relative_path(request.path)) {
            not_made(index, FetchError{FetchError::Kind::Refused, "refused: not a plain relative path"});
            return;
        }
        auto transfer = std::make_unique<HttpTransfer>();
        transfer->easy = connections_->take_easy();
        transfer->index = index;
        transfer->attempt = attempt;
        transfer->head = head;
        transfer->size_limit = request.size_limit;
        if (transfer->easy == nullptr) {
            not_made(index, FetchError{FetchError::Kind::Failed, "cannot start a transfer"});
            return;
        }
        const std::string url = url_of(request.path);
        CURL* easy = transfer->easy;
        set_transfer_basics(easy, url, limits.connect_timeout, limits.stall_timeout);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::chrono::milliseconds(limits.transfer_timeout).count()));
        if (connections_->headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, connections_->headers);
        if (head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        // An answer without a body is judged by its caller, whatever length it announces.
        if (!head && request.size_limit > 0 && request.size_limit < static_cast<std::uint64_t>(INT64_MAX)) {
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.size_limit));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, note_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_multi_add_handle(connections_->multi, easy);
        active.push_back(std::move(transfer));
    };

    auto finish = [&](CURL* easy, CURLcode code) {
        const auto found = std::find_if(active.begin(), active.end(), [easy](const auto& t) { return t->easy == easy; });
        if (found == active.end()) return;
        std::unique_ptr<HttpTransfer> transfer = std::move(*found);
        active.erase(found);
        curl_multi_remove_handle(connections_->multi, easy);
        if (transfer->attempt < limits.retries && worth_retrying(*transfer, code)) {
            waiting.push_back({transfer->index, transfer->attempt + 1, Clock::now() + backoff(limits, *transfer)});
            if (!retried[transfer->index]) {
                retried[transfer->index] = true;
                retried_.fetch_add(1, std::memory_order_relaxed);
            }
            connections_->idle.push_back(easy);
            return;
        }
        finished(*transfer, code);
        connections_->idle.push_back(easy);
    };

    while (next < requests.size() || !active.empty() || !waiting.empty()) {
        const auto now = Clock::now();
        // Requests due again go first, in the order they failed.
        for (auto due = waiting.begin(); due != waiting.end() && active.size() < width;) {
            if (due->due > now) {
                ++due;
                continue;
            }
            const Waiting again = *due;
            due = waiting.erase(due);
            start(again.index, again.attempt);
        }
        while (active.size() < width && next < requests.size()) start(next++, 0);
        int running = 0;
        curl_multi_perform(connections_->multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(connections_->multi, &queued)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        if (running == 0 && waiting.empty()) continue;
        // Sleep until a transfer moves or the next waiting request is due.
        auto timeout = std::chrono::milliseconds(1000);
        for (const Waiting& again : waiting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(again.due - Clock::now());
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
        }
        curl_multi_poll(connections_->multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }
}

}  // namespace pak::client

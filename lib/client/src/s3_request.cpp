// Every request to object storage goes out from here, signed by libcurl.

#include "client/s3_request.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <thread>

#include "client/http_settings.hpp"
#include "common/hex.hpp"
#include "manifest/digest.hpp"

namespace pak::client {
namespace {

constexpr std::chrono::milliseconds LONGEST_BACKOFF{5000};
constexpr std::size_t HEADER_VALUE_LIMIT = 1024;
constexpr std::size_t ERROR_CODE_LIMIT = 64;
constexpr std::array<std::string_view, 6> METHODS = {"GET", "HEAD", "PUT", "POST", "DELETE", "other"};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t method_slot(std::string_view method) {
    const auto found = std::find(METHODS.begin(), METHODS.end(), method);
    return static_cast<std::size_t>(std::min<std::ptrdiff_t>(found - METHODS.begin(), METHODS.size() - 1));
}

// Failures of the transport that another try may well not meet.
bool transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

bool transient(long status) { return status == 429 || (status >= 500 && status <= 599); }

// A request that got no answer; the caller names the object it was for.
ClientError transport_error(std::string message) {
    return ClientError::fetch({}, FetchError{FetchError::Kind::Failed, std::move(message)});
}

// One request in flight, with its answer so far.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t index = 0;
    unsigned attempt = 0;
    S3Request request;
    S3Response response;
    curl_slist* header_list = nullptr;
    bool too_large = false;
    char error_text[CURL_ERROR_SIZE] = {};
    std::chrono::steady_clock::time_point not_before{};

    ~Transfer() { curl_slist_free_all(header_list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    Bytes& body = transfer.response.body;
    if (length > transfer.request.response_limit - std::min<std::uint64_t>(body.size(), transfer.request.response_limit)) {
        transfer.too_large = true;
        return 0;
    }
    body.insert(body.end(), data, data + length);
    return length;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Keeps the few response headers the callers use; each starts afresh with
// every status line (a 100 Continue comes before the real answer).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = static_cast<Transfer*>(user)->response;
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        response.etag.clear();
        response.last_modified.clear();
        response.content_type.clear();
        response.cache_control.clear();
        response.content_length = 0;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    value = value.substr(0, HEADER_VALUE_LIMIT);
    if (same_name(name, "etag")) {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        response.etag = std::string(value);
    } else if (same_name(name, "last-modified")) {
        response.last_modified = std::string(value);
    } else if (same_name(name, "content-type")) {
        response.content_type = std::string(value);
    } else if (same_name(name, "cache-control")) {
        response.cache_control = std::string(value);
    } else if (same_name(name, "content-length")) {
        std::uint64_t number = 0;
        for (const char c : value) {
            if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10) break;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        response.content_length = number;
    }
    return length;
}

std::chrono::milliseconds backoff(const S3Limits& limits, unsigned attempt) {
    thread_local std::minstd_rand random{std::random_device{}()};
    auto pause = limits.first_backoff;
    for (unsigned step = 1; step < attempt && pause < LONGEST_BACKOFF; ++step) pause *= 2;
    pause = std::min(pause, LONGEST_BACKOFF);
    // Up to a quarter more, so that parallel retries do not arrive together.
    const auto spread = std::max<std::int64_t>(pause.count() / 4, 1);
    return pause + std::chrono::milliseconds(static_cast<std::int64_t>(random() % static_cast<unsigned>(spread)));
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

std::string s3_error_code(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto open = text.find("<Code>");
    if (open == std::string_view::npos) return {};
    const auto start = open + 6;
    const auto close = text.find("</Code>", start);
    if (close == std::string_view::npos || close - start > ERROR_CODE_LIMIT) return {};
    std::string code;
    for (const char c : text.substr(start, close - start)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') code.push_back(c);
    }
    return code;
}

std::string S3Response::describe() const {
    const std::string code = s3_error_code(body);
    if (code.empty()) return fmt::format("HTTP {}", status);
    return fmt::format("HTTP {} {}", status, code);
}

// The multi handle, whose connection cache serves every request, and the
// easy handles kept for reuse.
struct S3Connection::Transfers {
    CURLM* multi = nullptr;
    std::vector<CURL*> idle;

    ~Transfers() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    CURL* take_easy() {
        if (idle.empty()) return curl_easy_init();
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);
        return easy;
    }
};

S3Connection::S3Connection(S3Settings settings, std::string bucket, S3Limits limits,
                           std::unique_ptr<Transfers> transfers)
    : settings_(std::move(settings)), bucket_(std::move(bucket)), limits_(limits), transfers_(std::move(transfers)) {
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

S3Connection::~S3Connection() = default;

std::expected<std::unique_ptr<S3Connection>, ClientError> S3Connection::open(S3Settings settings, std::string bucket,
                                                                            S3Limits limits) {
    init_curl_once();
    auto transfers = std::make_unique<Transfers>();
    transfers->multi = curl_multi_init();
    if (transfers->multi == nullptr) return std::unexpected(ClientError::of(ClientError::Kind::Io, "cannot start libcurl"));
    return std::unique_ptr<S3Connection>(
        new S3Connection(std::move(settings), std::move(bucket), limits, std::move(transfers)));
}

std::string S3Connection::url_of(std::string_view key, std::string_view query) const {
    std::string url = base_;
    if (path_style_) {
        url.push_back('/');
        url.append(bucket_);
    }
    if (!key.empty() || !path_style_) {
        url.push_back('/');
        url.append(s3_encode(key, true));
    }
    if (!query.empty()) url += fmt::format("?{}", query);
    return url;
}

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
    run(
        1, 1, [&](std::size_t) -> std::expected<S3Request, ClientError> { return std::move(request); },
        [&](std::size_t, std::expected<S3Response, ClientError>&& result) {
            outcome = std::move(result);
            return true;
        });
    return outcome;
}

void S3Connection::run(std::size_t count, unsigned parallel, const S3RequestMaker& make,
                       const S3ResponseConsumer& consume) {
    const std::size_t width = std::clamp(parallel, 1u, std::max(limits_.max_parallel, 1u));
    std::vector<std::unique_ptr<Transfer>> active;   // handed to libcurl
    std::vector<std::unique_ptr<Transfer>> waiting;  // pausing before another try
    std::size_t next = 0;
    bool stopped = false;

    auto hand_over = [&](std::size_t index, std::expected<S3Response, ClientError>&& outcome) {
        if (!consume(index, std::move(outcome))) stopped = true;
    };

    auto send = [&](std::unique_ptr<Transfer> transfer) {
        transfer->easy = transfers_->take_easy();
        if (transfer->easy == nullptr) {
            hand_over(transfer->index, std::unexpected(transport_error("cannot start a transfer")));
            return;
        }
        ++transfer->attempt;
        transfer->response = {};
        transfer->too_large = false;
        transfer->error_text[0] = '\0';
        curl_slist_free_all(transfer->header_list);
        transfer->header_list = nullptr;
        const S3Request& request = transfer->request;
        counts_[method_slot(request.method)].fetch_add(1, std::memory_order_relaxed);

        // libcurl signs what it is given; it does not add the payload hash itself.
        manifest::Sha256 hasher;
        auto add_header = [&](const std::string& line) {
            transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
        };
        add_header(fmt::format("x-amz-content-sha256: {}", request.payload_sha256.empty()
                                                               ? manifest::to_hex(hasher.digest(request.body))
                                                               : request.payload_sha256));
        if (!settings_.session_token.empty()) {
            Secret line(fmt::format("x-amz-security-token: {}", settings_.session_token.reveal()));
            add_header(line.reveal());
        }
        for (const auto& [name, value] : request.headers) add_header(fmt::format("{}: {}", name, value));

        CURL* easy = transfer->easy;
        const std::string url = url_of(request.key, request.query);
        set_transfer_basics(easy, url, limits_.connect_timeout, limits_.stall_timeout);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limits_.transfer_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, signing_.c_str());
        curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.access_key_id.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.secret_access_key.reveal().c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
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
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
        curl_multi_add_handle(transfers_->multi, easy);
        active.push_back(std::move(transfer));
    };

    auto start = [&](std::size_t index) {
        auto request = make(index);
        if (!request) {
            hand_over(index, std::unexpected(std::move(request.error())));
            return;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->index = index;
        transfer->request = std::move(*request);
        send(std::move(transfer));
    };

    auto finish = [&](CURL* easy, CURLcode code) {
        const auto found = std::find_if(active.begin(), active.end(), [easy](const auto& t) { return t->easy == easy; });
        if (found == active.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(*found);
        active.erase(found);
        curl_multi_remove_handle(transfers_->multi, easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        transfers_->idle.push_back(easy);
        transfer->easy = nullptr;
        const bool again = transient(status) || (code != CURLE_OK && transient(code));
        if (again && transfer->attempt < limits_.attempts && !stopped) {
            transfer->not_before = std::chrono::steady_clock::now() + backoff(limits_, transfer->attempt);
            waiting.push_back(std::move(transfer));
            return;
        }
        if (code != CURLE_OK && !transfer->too_large) {
            const std::string_view detail =
                transfer->error_text[0] != '\0' ? transfer->error_text : curl_easy_strerror(code);
            hand_over(transfer->index,
                      std::unexpected(transport_error(fmt::format(
                          "{}{}", detail,
                          transfer->attempt > 1 ? fmt::format(" (after {} tries)", transfer->attempt) : std::string()))));
            return;
        }
        transfer->response.status = status;
        transfer->response.too_large = transfer->too_large;
        hand_over(transfer->index, std::move(transfer->response));
    };

    while (active.size() + waiting.size() > 0 || (next < count && !stopped)) {
        const auto now = std::chrono::steady_clock::now();
        auto earliest = now + std::chrono::seconds(1);
        for (auto at = waiting.begin(); at != waiting.end();) {
            if ((*at)->not_before <= now || stopped) {
                std::unique_ptr<Transfer> transfer = std::move(*at);
                at = waiting.erase(at);
                if (stopped) {
                    hand_over(transfer->index, std::unexpected(transport_error("not sent again: an earlier request failed")));
                } else {
                    send(std::move(transfer));
                }
            } else {
                earliest = std::min(earliest, (*at)->not_before);
                ++at;
            }
        }
        while (!stopped && active.size() + waiting.size() < width && next < count) start(next++);
        if (active.empty()) {
            if (!waiting.empty()) std::this_thread::sleep_until(earliest);
            continue;
        }
        int running = 0;
        curl_multi_perform(transfers_->multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(transfers_->multi, &queued)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        if (running > 0) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
            curl_multi_poll(transfers_->multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000)), nullptr);
        }
    }
}

}  // namespace pak::client

#include "client/http_source.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <vector>

namespace pak::client {
namespace {

constexpr long HTTP_OK = 200;
constexpr long HTTP_NOT_FOUND = 404;
constexpr long HTTP_GONE = 410;
// Even a large boot pack on a slow link arrives in this time; a server that
// trickles bytes slower than the stall guard notices gets no longer.
constexpr long TRANSFER_TIMEOUT_SECONDS = 600;

// One transfer in flight: its request, the body so far and how it ended.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t index = 0;
    std::uint64_t size_limit = 0;
    Bytes body;
    bool too_large = false;
    bool bad_status = false;
    char error_text[CURL_ERROR_SIZE] = {};
};

long response_code(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Appends a piece of the body; answering less than was offered aborts the
// transfer, which ends bodies of errors and bodies over the limit at once.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (response_code(transfer.easy) != HTTP_OK) {
        transfer.bad_status = true;
        return 0;
    }
    if (length > transfer.size_limit - transfer.body.size()) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.insert(transfer.body.end(), data, data + length);
    return length;
}

FetchResult result_of(Transfer& transfer, CURLcode code) {
    // The status comes first: the body of an error page may well exceed the limit.
    const long status = response_code(transfer.easy);
    if (status != 0 && status != HTTP_OK) {
        if (status == HTTP_NOT_FOUND || status == HTTP_GONE) {
            return std::unexpected(FetchError{FetchError::Kind::Missing, fmt::format("missing (HTTP {})", status)});
        }
        return std::unexpected(FetchError{FetchError::Kind::Failed, fmt::format("HTTP {}", status)});
    }
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(FetchError{FetchError::Kind::TooLarge,
                                          fmt::format("more than the {} bytes expected", transfer.size_limit)});
    }
    if (code != CURLE_OK) {
        const std::string_view detail =
            transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return std::unexpected(FetchError{FetchError::Kind::Failed, fmt::format("transfer failed: {}", detail)});
    }
    return std::move(transfer.body);
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The multi handle, whose connection cache serves every transfer of the
// source, and the easy handles kept for reuse.
struct HttpSource::Transfers {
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

std::string percent_encode_path(std::string_view path) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(DIGITS[byte >> 4]);
            encoded.push_back(DIGITS[byte & 0x0F]);
        }
    }
    return encoded;
}

HttpSource::HttpSource(std::string name, std::string base, HttpLimits limits, std::unique_ptr<Transfers> transfers)
    : name_(std::move(name)), base_(std::move(base)), limits_(limits), transfers_(std::move(transfers)) {}

HttpSource::~HttpSource() = default;

std::expected<std::unique_ptr<HttpSource>, std::string> HttpSource::open(const std::string& base_url,
                                                                        HttpLimits limits) {
    if (!is_url(base_url)) return std::unexpected(fmt::format("{} is not an http:// or https:// URL", base_url));
    if (base_url.find_first_of("?#") != std::string::npos) {
        return std::unexpected(fmt::format("base URL {} must not have a query or a fragment", base_url));
    }
    init_curl_once();
    auto transfers = std::make_unique<Transfers>();
    transfers->multi = curl_multi_init();
    if (transfers->multi == nullptr) return std::unexpected(std::string("cannot start libcurl"));
    std::string base = base_url;
    if (!base.ends_with('/')) base.push_back('/');
    return std::unique_ptr<HttpSource>(new HttpSource(base_url, std::move(base), limits, std::move(transfers)));
}

FetchResult HttpSource::fetch(std::string_view path, std::uint64_t size_limit) {
    const FetchRequest request{std::string(path), size_limit};
    FetchResult result = std::unexpected(FetchError{FetchError::Kind::Failed, "not fetched"});
    fetch_many(std::span(&request, 1), 1, [&](std::size_t, FetchResult&& fetched) { result = std::move(fetched); });
    return result;
}

void HttpSource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) {
    const std::size_t width = std::clamp(parallel, 1u, std::max(limits_.max_parallel, 1u));
    std::vector<std::unique_ptr<Transfer>> active;
    std::size_t next = 0;

    auto start = [&](std::size_t index) {
        const FetchRequest& request = requests[index];
        if (!is_safe_relative_path(request.path)) {
            consume(index, std::unexpected(FetchError{FetchError::Kind::Refused, "refused: not a plain relative path"}));
            return;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->easy = transfers_->take_easy();
        transfer->index = index;
        transfer->size_limit = request.size_limit;
        if (transfer->easy == nullptr) {
            consume(index, std::unexpected(FetchError{FetchError::Kind::Failed, "cannot start a transfer"}));
            return;
        }
        const std::string url = base_ + percent_encode_path(request.path);
        CURL* easy = transfer->easy;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "pak-client/0.1");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_SECONDS);
        if (request.size_limit > 0 && request.size_limit < static_cast<std::uint64_t>(INT64_MAX)) {
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.size_limit));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_multi_add_handle(transfers_->multi, easy);
        active.push_back(std::move(transfer));
    };

    auto finish = [&](CURL* easy, CURLcode code) {
        const auto found = std::find_if(active.begin(), active.end(), [easy](const auto& t) { return t->easy == easy; });
        if (found == active.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(*found);
        active.erase(found);
        curl_multi_remove_handle(transfers_->multi, easy);
        FetchResult result = result_of(*transfer, code);
        transfers_->idle.push_back(easy);
        consume(transfer->index, std::move(result));
    };

    while (next < requests.size() || !active.empty()) {
        while (active.size() < width && next < requests.size()) start(next++);
        int running = 0;
        curl_multi_perform(transfers_->multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(transfers_->multi, &queued)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        if (running > 0) curl_multi_poll(transfers_->multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace pak::client

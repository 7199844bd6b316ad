#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/http_settings.hpp"
#include "client/source.hpp"
#include "client/transfer_pump.hpp"

namespace pak::client {

namespace detail {
struct HttpConnections;
struct HttpTransfer;
}  // namespace detail

// What a server's answer says of the file it serves, besides its bytes.
struct ResponseHead {
    std::optional<std::uint64_t> content_length;
    std::string etag;           // empty when the answer has none
    std::string last_modified;  // empty when the answer has none
};

using HeadResult = std::expected<ResponseHead, FetchError>;
using HeadConsumer = std::function<void(std::size_t index, HeadResult&& result)>;
using DescribedConsumer = std::function<void(std::size_t index, FetchResult&& result, const ResponseHead& head)>;

// A baked output directory served under an http:// or https:// base URL.
// Transfers of a batch run in parallel on the calling thread (libcurl's multi
// interface) and reuse their connections; redirects are not followed, a
// status other than 200 is an error, and a body is abandoned as soon as it
// exceeds the size limit of its request. A request answered 429 or 5xx, timed
// out or cut off is tried again, up to the limits' number of retries. A query
// in the base URL (a signed URL's token) is sent with every request.
class HttpSource final : public Source {
public:
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    static std::expected<std::unique_ptr<HttpSource>, ClientError> open(const std::string& base_url,
                                                                       HttpSettings settings = {});

    // The base URL without its query.
    const std::string& name() const override { return name_; }
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override;

    // fetch_many, also handing over what each answer says of its file.
    void fetch_many_described(std::span<const FetchRequest> requests, unsigned parallel,
                              const DescribedConsumer& consume);

    // Asks for each file without its body (HEAD); the size limits are not used.
    void head_many(std::span<const FetchRequest> requests, unsigned parallel, const HeadConsumer& consume);

    // Requests tried more than once so far.
    std::uint64_t retried_requests() const;

private:
    // Receives each transfer of a batch once it has ended for good, with libcurl's result code.
    using Finished = std::function<void(detail::HttpTransfer& transfer, const TransferEnd& end)>;

    HttpSource(std::string name, std::string base, std::string query, HttpSettings settings,
               std::unique_ptr<detail::HttpConnections> connections);

    void run_batch(std::span<const FetchRequest> requests, unsigned parallel, bool head, const Finished& finished);
    void prepare(detail::HttpTransfer& transfer, const FetchRequest& request) const;
    std::string url_of(std::string_view path) const;

    std::string name_;
    std::string base_;   // ends with "/"
    std::string query_;  // with its "?", or empty
    HttpSettings settings_;
    std::unique_ptr<detail::HttpConnections> connections_;
};

// The path with every byte but unreserved characters and "/" percent-encoded,
// so that any file name a template produces stays one path of the URL.
std::string percent_encode_path(std::string_view path);

}  // namespace pak::client

#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/source.hpp"

namespace pak::client {

// Limits of every HTTP transfer.
struct HttpLimits {
    std::chrono::seconds connect_timeout{10};
    // A transfer that moves no byte for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
    // Transfers in flight at once in a batch, whatever the caller asks for.
    unsigned max_parallel = 16;
};

// A baked output directory served under an http:// or https:// base URL.
// Transfers of a batch run in parallel on the calling thread (libcurl's multi
// interface) and reuse their connections; redirects are not followed, a
// status other than 200 is an error, and a body is abandoned as soon as it
// exceeds the size limit of its request.
class HttpSource final : public Source {
public:
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    static std::expected<std::unique_ptr<HttpSource>, std::string> open(const std::string& base_url,
                                                                       HttpLimits limits = {});

    const std::string& name() const override { return name_; }
    FetchResult fetch(std::string_view path, std::uint64_t size_limit) override;
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override;

private:
    struct Transfers;

    HttpSource(std::string name, std::string base, HttpLimits limits, std::unique_ptr<Transfers> transfers);

    std::string name_;
    std::string base_;  // ends with "/"
    HttpLimits limits_;
    std::unique_ptr<Transfers> transfers_;
};

// The path with every byte but unreserved characters and "/" percent-encoded,
// so that any file name a template produces stays one path of the URL.
std::string percent_encode_path(std::string_view path);

}  // namespace pak::client

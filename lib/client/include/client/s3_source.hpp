#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/s3_listing.hpp"
#include "client/s3_request.hpp"
#include "client/s3_settings.hpp"
#include "client/s3_xml.hpp"
#include "client/source.hpp"

namespace pak::client {

// An object to store: its key relative to the prefix, bytes and headers.
struct S3Upload {
    std::string key;
    Bytes body;
    std::string content_type;
    std::string cache_control;
    std::string sha256_hex;  // of the body, computed already by the caller
};

// A server-side copy inside the store (no byte sent again), with the headers
// of the copy replaced.
struct S3Copy {
    std::string key;
    std::string from_key;
    std::string content_type;
    std::string cache_control;
};

// One write of a batch that mixes uploads and server-side copies.
using S3Write = std::variant<S3Upload, S3Copy>;

// What a write did: the ETag the server gave, or the failure, which names
// the object's key.
using S3WriteResult = std::expected<std::string, ClientError>;

// A baked store under s3://BUCKET/PREFIX: read as a Source (signed GETs, 404
// as missing) and written by the publisher and the pruner.
class S3Source final : public Source {
public:
    static std::expected<std::unique_ptr<S3Source>, ClientError> open(const std::string& url, S3Settings settings,
                                                                     S3Limits limits = {});

    const std::string& name() const override { return name_; }
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override;

    const S3Location& location() const { return location_; }
    S3Connection& connection() { return *connection_; }

    // Reads that fail this many times in a row, each after its retries,
    // show a server that is failing rather than objects that are.
    static constexpr unsigned FAILING_RUN = 16;
    // Once reads have failed FAILING_RUN times in a row: "16 requests in a
    // row failed, the last with HTTP 503 SlowDown". No further read is sent
    // then; each fails at once with that reason.
    const std::optional<std::string>& failing() const { return failing_; }

    // Every object whose key starts with the prefix and then `below`, keys
    // relative to the prefix, page by page within the budget. A failure is
    // "listing s3://BUCKET/PREFIX/: <why>".
    std::expected<S3Listing, ClientError> list(std::string_view below, const S3ListingBudget& budget = {});

    // The same listing of the whole prefix, in key ranges listed at once
    // with up to `parallel` requests: the first range holds the keys up to
    // boundaries[0], each next one those after the last boundary up to its
    // own, the last range everything after the last boundary. Boundaries are
    // keys relative to the prefix in ascending order; where they fall
    // decides only how evenly the work spreads. A page gives its keys to the
    // listing only within its range, so that a server which ignores where a
    // range starts costs pages, never a wrong listing.
    std::expected<S3Listing, ClientError> list_in_ranges(std::span<const std::string> boundaries, unsigned parallel,
                                                         const S3ListingBudget& budget = {});

    // The headers of one object (HEAD); nothing when it does not exist.
    std::expected<std::optional<S3Response>, ClientError> head(std::string_view key);

    // Stores objects with up to `parallel` requests at once; `make` builds
    // upload `index` as it starts, `done` hears each result and returns
    // false to start no further upload. Each body carries its MD5 and
    // SHA-256, which the server checks. An error of `make` reaches `done` as
    // it is.
    void upload_many(std::size_t count, unsigned parallel,
                     const std::function<std::expected<S3Upload, ClientError>(std::size_t)>& make,
                     const std::function<bool(std::size_t, std::uint64_t bytes, S3WriteResult&&)>& done);

    // Server-side copies, as `upload_many`.
    void copy_many(std::span<const S3Copy> copies, unsigned parallel,
                   const std::function<bool(std::size_t, S3WriteResult&&)>& done);

    // Uploads and copies in one batch, as `upload_many` (a copy's bytes are
    // 0), for writes that wait on others: `ready` says whether the next one
    // may start now; `make` is asked for it only then, or when nothing else
    // is in flight.
    void write_many(std::size_t count, unsigned parallel, const std::function<bool()>& ready,
                    const std::function<std::expected<S3Write, ClientError>(std::size_t)>& make,
                    const std::function<bool(std::size_t, std::uint64_t bytes, S3WriteResult&&)>& done);

    // Deletes keys (relative to the prefix), up to 1,000 in each request; the
    // keys that could not be deleted come back with the reason. A failed
    // request is "removing from s3://BUCKET/PREFIX/: <why>".
    std::expected<std::vector<std::pair<std::string, std::string>>, ClientError> remove(
        std::span<const std::string> keys);

private:
    S3Source(std::string name, S3Location location, std::unique_ptr<S3Connection> connection)
        : name_(std::move(name)), location_(std::move(location)), connection_(std::move(connection)) {}

    std::string name_;
    S3Location location_;
    std::unique_ptr<S3Connection> connection_;
    void count_failure(const std::expected<S3Response, ClientError>& outcome);
    // The page of a listing in a successful answer, or why there is none.
    std::expected<S3ListPage, ClientError> page_of(std::expected<S3Response, ClientError>&& answer) const;

    unsigned failures_in_a_row_ = 0;
    std::optional<std::string> failing_;
};

}  // namespace pak::client

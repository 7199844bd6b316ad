#include "client/s3_source.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"

namespace pak::client {
namespace {

constexpr long HTTP_OK = 200;
constexpr long HTTP_NOT_FOUND = 404;
constexpr long HTTP_TOO_MANY_REQUESTS = 429;
constexpr long HTTP_SERVER_ERROR = 500;
// A page of up to 1,000 keys is about 300 KB; a server's answer gets no more than this.
constexpr std::uint64_t LIST_PAGE_LIMIT = std::uint64_t{16} << 20;
constexpr std::uint64_t WRITE_ANSWER_LIMIT = std::uint64_t{1} << 20;
constexpr std::size_t KEYS_PER_DELETE = 1000;

std::string_view text_of(const Bytes& body) {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

ClientError object_key_error(std::string_view key) {
    // The key comes from the server, so the message quotes no more than its first 200 bytes.
    return ClientError::of(ClientError::Kind::Format,
                           fmt::format("the listing gives key {} outside the prefix", quote_text(key.substr(0, 200))));
}

// An answer other than the one wanted, of an object the caller names.
ClientError status_error(const S3Response& response) {
    // The path is left empty here; callers add the key or location with about().
    return ClientError::fetch({}, FetchError{FetchError::Kind::Failed, response.describe()});
}

FetchError fetch_error_of(const S3Response& response, const S3Location& location) {
    if (response.status == HTTP_NOT_FOUND) {
        // A missing bucket also answers 404. Reporting it as Failed keeps a wrong bucket name from
        // looking like a file that is merely absent.
        if (s3_error_code(response.body) == "NoSuchBucket") {
            return {FetchError::Kind::Failed, fmt::format("HTTP 404 NoSuchBucket: there is no bucket {}", location.bucket)};
        }
        return {FetchError::Kind::Missing, "missing (HTTP 404)"};
    }
    return {FetchError::Kind::Failed, response.describe()};
}

}  // namespace

std::expected<std::unique_ptr<S3Source>, ClientError> S3Source::open(const std::string& url, S3Settings settings,
                                                                   S3Limits limits) {
    // The URL is checked before a connection is opened. The bucket name is read from location on
    // the next line, so location may be moved only after that.
    PAK_TRY_ASSIGN(S3Location location, parse_s3_url(url));
    PAK_TRY_ASSIGN(auto connection, S3Connection::open(std::move(settings), location.bucket, limits));
    return std::unique_ptr<S3Source>(new S3Source(url, std::move(location), std::move(connection)));
}

void S3Source::fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) {
    connection_->run(
        requests.size(), parallel,
        [&](std::size_t index) -> std::expected<S3Request, ClientError> {
            const FetchRequest& wanted = requests[index];
            if (failing_) {
                return std::unexpected(ClientError::of(ClientError::Kind::Refused,
                                                       fmt::format("not asked: the server is failing ({})", *failing_)));
            }
            if (!is_safe_relative_path(wanted.path)) {
                return std::unexpected(
                    ClientError::at(ClientError::Kind::Refused, wanted.path, "refused: not a plain relative path"));
            }
            S3Request request;
            request.key = location_.prefix + wanted.path;
            // One byte more than allowed tells a body that is too large from one that fits.
            request.response_limit = wanted.size_limit + (wanted.size_limit < UINT64_MAX ? 1 : 0);
            return request;
        },
        [&](std::size_t index, std::expected<S3Response, ClientError>&& outcome) {
            const FetchRequest& wanted = requests[index];
            count_failure(outcome);
            if (!outcome) {
                const ClientError& error = outcome.error();
                consume(index, std::unexpected(error.kind == ClientError::Kind::Refused
                                                   ? FetchError{FetchError::Kind::Refused, error.message}
                                                   : FetchError{FetchError::Kind::Failed,
                                                                fmt::format("transfer failed: {}", error.message)}));
                return true;
            }
            if (outcome->status != HTTP_OK) {
                consume(index, std::unexpected(fetch_error_of(*outcome, location_)));
            } else if (outcome->too_large || outcome->body.size() > wanted.size_limit) {
                consume(index, std::unexpected(FetchError{FetchError::Kind::TooLarge,
                                                          fmt::format("more than the {} bytes expected", wanted.size_limit)}));
            } else {
                consume(index, std::move(outcome->body));
            }
            return true;
        });
}

// A transport failure or an answer of a busy or broken server, after its
// retries, extends the run; any other answer (a 404 too) ends it.
void S3Source::count_failure(const std::expected<S3Response, ClientError>& outcome) {
    if (failing_) return;
    const bool failed = outcome ? outcome->status == HTTP_TOO_MANY_REQUESTS || outcome->status >= HTTP_SERVER_ERROR
                                : outcome.error().kind != ClientError::Kind::Refused;
    failures_in_a_row_ = failed ? failures_in_a_row_ + 1 : 0;
    if (failures_in_a_row_ < FAILING_RUN) return;
    failing_ = fmt::format("{} requests in a row failed, the last with {}", failures_in_a_row_,
                           outcome ? outcome->describe() : outcome.error().message);
}

std::expected<S3Listing, ClientError> S3Source::list(std::string_view below, const S3ListingBudget& budget) {
    const auto failure = [&](ClientError error) {
        return std::unexpected(std::move(error).about(location_.display()).within("listing "));
    };
    const auto refusal = [&](std::string message) {
        return failure(ClientError::of(ClientError::Kind::Refused, std::move(message)));
    };
    const std::string prefix = location_.prefix + std::string(below);
    S3Listing listing;
    std::unordered_set<std::string> tokens_seen;
    std::string token;
    std::size_t empty_in_a_row = 0;
    for (std::size_t pages = 1;; ++pages) {
        if (pages > budget.pages) return refusal(fmt::format("more than {} pages", budget.pages));
        S3Request request;
        // Parameters in sorted order, as the signature covers them.
        request.query = token.empty() ? std::string() : fmt::format("continuation-token={}&", s3_encode(token, false));
        request.query += fmt::format("list-type=2&max-keys=1000&prefix={}", s3_encode(prefix, false));
        request.response_limit = LIST_PAGE_LIMIT;
        auto page = page_of(connection_->run_one(std::move(request)));
        if (!page) return failure(std::move(page.error()));
        for (S3Object& object : page->objects) {
            if (!object.key.starts_with(prefix)) return std::unexpected(object_key_error(object.key));
            object.key.erase(0, location_.prefix.size());
            if (auto added = listing.add(object, budget); !added) return refusal(std::move(added.error()));
        }
        empty_in_a_row = page->objects.empty() ? empty_in_a_row + 1 : 0;
        if (!page->truncated) break;
        if (empty_in_a_row >= budget.empty_pages_in_a_row) {
            return refusal(fmt::format("{} pages in a row without a key", empty_in_a_row));
        }
        if (!tokens_seen.insert(page->next_token).second) {
            return failure(ClientError::of(ClientError::Kind::Format, "the server repeats a continuation token"));
        }
        token = std::move(page->next_token);
    }
    if (auto sorted = listing.finish(); !sorted) {
        return failure(ClientError::of(ClientError::Kind::Format, std::move(sorted.error())));
    }
    return listing;
}

std::expected<S3ListPage, ClientError> S3Source::page_of(std::expected<S3Response, ClientError>&& answer) const {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status != HTTP_OK || answer->too_large) {
        if (answer->status == HTTP_NOT_FOUND && s3_error_code(answer->body) == "NoSuchBucket") {
            return std::unexpected(ClientError::fetch({}, fetch_error_of(*answer, location_)));
        }
        if (answer->too_large) {
            return std::unexpected(ClientError::fetch({}, FetchError{FetchError::Kind::TooLarge, "a page larger than 16 MiB"}));
        }
        return std::unexpected(status_error(*answer));
    }
    auto page = parse_list_page(text_of(answer->body));
    answer->body = {};
    if (!page) return std::unexpected(ClientError::of(ClientError::Kind::Format, std::move(page.error())));
    return std::move(*page);
}

namespace {

// One key range of a listing in ranges, and how far its pages have come.
struct ListedRange {
    std::string after;                // keys listed are past this one (relative); empty: from the first
    std::optional<std::string> last;  // and up to this one; none: to the end
    std::string token;
    std::unordered_set<std::string> tokens_seen;
    std::size_t empty_in_a_row = 0;
    bool done = false;
};

std::vector<ListedRange> ranges_between(std::span<const std::string> boundaries) {
    std::vector<ListedRange> ranges(boundaries.size() + 1);
    for (std::size_t index = 0; index < boundaries.size(); ++index) {
        ranges[index].last = boundaries[index];
        ranges[index + 1].after = boundaries[index];
    }
    return ranges;
}

}  // namespace

std::expected<S3Listing, ClientError> S3Source::list_in_ranges(std::span<const std::string> boundaries, unsigned parallel,
                                                               const S3ListingBudget& budget) {
    const auto failure = [&](ClientError error) {
        return std::unexpected(std::move(error).about(location_.display()).within("listing "));
    };
    const auto refusal = [](std::string message) { return ClientError::of(ClientError::Kind::Refused, std::move(message)); };
    if (!std::ranges::is_sorted(boundaries)) return failure(refusal("range boundaries out of order"));
    const std::string& prefix = location_.prefix;
    std::vector<ListedRange> ranges = ranges_between(boundaries);
    S3Listing listing;
    // Each range may end on a page it shares with the next one's keys.
    const std::size_t page_budget = budget.pages + ranges.size();
    std::size_t pages = 0;

    // Takes one page of a range: its keys within the range, and where the range goes on.
    const auto take = [&](ListedRange& range, S3ListPage&& page) -> std::expected<void, ClientError> {
        for (S3Object& object : page.objects) {
            if (!object.key.starts_with(prefix)) return std::unexpected(object_key_error(object.key));
            object.key.erase(0, prefix.size());
            if (!range.after.empty() && object.key <= range.after) continue;
            if (range.last && object.key > *range.last) {
                range.done = true;
                continue;
            }
            if (auto added = listing.add(object, budget); !added) return std::unexpected(refusal(std::move(added.error())));
        }
        range.empty_in_a_row = page.objects.empty() ? range.empty_in_a_row + 1 : 0;
        if (!page.truncated || range.done) {
            range.done = true;
            return {};
        }
        if (range.empty_in_a_row >= budget.empty_pages_in_a_row) {
            return std::unexpected(refusal(fmt::format("{} pages in a row without a key", range.empty_in_a_row)));
        }
        if (!range.tokens_seen.insert(page.next_token).second) {
            return std::unexpected(ClientError::of(ClientError::Kind::Format, "the server repeats a continuation token"));
        }
        range.token = std::move(page.next_token);
        return {};
    };

    // Every round asks each open range for its next page.
    std::vector<std::size_t> open(ranges.size());
    for (std::size_t index = 0; index < open.size(); ++index) open[index] = index;
    while (!open.empty()) {
        pages += open.size();
        if (pages > page_budget) return failure(refusal(fmt::format("more than {} pages", budget.pages)));
        std::optional<ClientError> error;
        connection_->run(
            open.size(), parallel,
            [&](std::size_t index) -> std::expected<S3Request, ClientError> {
                const ListedRange& range = ranges[open[index]];
                S3Request request;
                // Parameters in sorted order, as the signature covers them.
                if (!range.token.empty()) request.query = fmt::format("continuation-token={}&", s3_encode(range.token, false));
                request.query += fmt::format("list-type=2&max-keys=1000&prefix={}", s3_encode(prefix, false));
                if (range.token.empty() && !range.after.empty()) {
                    request.query += fmt::format("&start-after={}", s3_encode(prefix + range.after, false));
                }
                request.response_limit = LIST_PAGE_LIMIT;
                return request;
            },
            [&](std::size_t index, std::expected<S3Response, ClientError>&& answer) {
                auto page = page_of(std::move(answer));
                auto taken = page ? take(ranges[open[index]], std::move(*page))
                                  : std::expected<void, ClientError>(std::unexpected(std::move(page.error())));
                if (!taken) error = std::move(taken.error());
                return !error.has_value();
            });
        if (error) return failure(std::move(*error));
        std::erase_if(open, [&](std::size_t index) { return ranges[index].done; });
    }
    if (auto sorted = listing.finish(); !sorted) {
        return failure(ClientError::of(ClientError::Kind::Format, std::move(sorted.error())));
    }
    return listing;
}

// A 404 is a normal result here, an empty optional, so callers can ask whether an object exists.
// An answer to HEAD has no body, so a missing bucket cannot be told from a missing object at this
// point.
std::expected<std::optional<S3Response>, ClientError> S3Source::head(std::string_view key) {
    S3Request request;
    request.method = "HEAD";
    request.key = location_.prefix + std::string(key);
    auto answer = connection_->run_one(std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()).about(std::string(key)));
    if (answer->status == HTTP_NOT_FOUND) return std::optional<S3Response>();
    if (answer->status != HTTP_OK) return std::unexpected(status_error(*answer).about(std::string(key)));
    return std::optional<S3Response>(std::move(*answer));
}

namespace {

S3Request upload_request(const S3Location& location, S3Upload&& upload) {
    S3Request request;
    request.method = "PUT";
    request.key = location.prefix + upload.key;
    request.headers = {{"Content-Type", std::move(upload.content_type)},
                       {"Cache-Control", std::move(upload.cache_control)},
                       {"Content-MD5", base64_of(md5_of(upload.body))}};
    request.body = std::move(upload.body);
    request.payload_sha256 = std::move(upload.sha256_hex);
    request.response_limit = WRITE_ANSWER_LIMIT;
    return request;
}

S3Request copy_request(const S3Location& location, const S3Copy& copy) {
    S3Request request;
    request.method = "PUT";
    request.key = location.prefix + copy.key;
    request.headers = {
        {"Content-Type", copy.content_type},
        {"Cache-Control", copy.cache_control},
        {"x-amz-copy-source", fmt::format("/{}/{}", location.bucket, s3_encode(location.prefix + copy.from_key, true))},
        {"x-amz-metadata-directive", "REPLACE"},
    };
    request.response_limit = WRITE_ANSWER_LIMIT;
    return request;
}

// A write on its way: what its result is told with.
struct WriteInFlight {
    std::string key;
    std::uint64_t bytes = 0;
    bool copy = false;
};

// The ETag a write's answer gives, or why it failed. A 200 whose body is
// an error document is a failure too: a copy can fail after its 200 has been sent.
S3WriteResult write_result(const WriteInFlight& write, std::expected<S3Response, ClientError>&& outcome) {
    if (!outcome) {
        ClientError error = std::move(outcome.error());
        // One its maker refused keeps the error it was given.
        if (!write.key.empty()) error = std::move(error).about(write.key);
        return std::unexpected(std::move(error));
    }
    if (outcome->status != HTTP_OK || !s3_error_code(outcome->body).empty()) {
        return std::unexpected(status_error(*outcome).about(write.key));
    }
    if (!write.copy) return std::move(outcome->etag);
    return copy_result_etag(text_of(outcome->body));
}

}  // namespace

void S3Source::write_many(std::size_t count, unsigned parallel, const std::function<bool()>& ready,
                          const std::function<std::expected<S3Write, ClientError>(std::size_t)>& make,
                          const std::function<bool(std::size_t, std::uint64_t, S3WriteResult&&)>& done) {
    // Only the writes in flight are held, however large the batch.
    std::unordered_map<std::size_t, WriteInFlight> in_flight;
    connection_->run(
        count, parallel,
        [&](std::size_t index) -> std::expected<S3Request, ClientError> {
            PAK_TRY_ASSIGN(S3Write write, make(index));
            if (auto* copy = std::get_if<S3Copy>(&write)) {
                in_flight[index] = {copy->key, 0, true};
                return copy_request(location_, *copy);
            }
            auto& upload = std::get<S3Upload>(write);
            in_flight[index] = {upload.key, upload.body.size(), false};
            return upload_request(location_, std::move(upload));
        },
        [&](std::size_t index, std::expected<S3Response, ClientError>&& outcome) {
            const auto found = in_flight.find(index);
            const WriteInFlight write = found == in_flight.end() ? WriteInFlight{} : std::move(found->second);
            if (found != in_flight.end()) in_flight.erase(found);
            return done(index, write.bytes, write_result(write, std::move(outcome)));
        },
        ready);
}

void S3Source::upload_many(std::size_t count, unsigned parallel,
                           const std::function<std::expected<S3Upload, ClientError>(std::size_t)>& make,
                           const std::function<bool(std::size_t, std::uint64_t, S3WriteResult&&)>& done) {
    write_many(
        count, parallel, {}, [&](std::size_t index) -> std::expected<S3Write, ClientError> { return make(index); }, done);
}

void S3Source::copy_many(std::span<const S3Copy> copies, unsigned parallel,
                         const std::function<bool(std::size_t, S3WriteResult&&)>& done) {
    write_many(
        copies.size(), parallel, {}, [&](std::size_t index) -> std::expected<S3Write, ClientError> { return copies[index]; },
        [&](std::size_t index, std::uint64_t, S3WriteResult&& result) { return done(index, std::move(result)); });
}

std::expected<std::vector<std::pair<std::string, std::string>>, ClientError> S3Source::remove(
    std::span<const std::string> keys) {
    const auto failure = [&](ClientError error) {
        return std::unexpected(std::move(error).about(location_.display()).within("removing from "));
    };
    std::vector<std::pair<std::string, std::string>> failures;
    if (const auto bad = std::ranges::find_if(keys, has_control_character); bad != keys.end()) {
        return failure(ClientError::of(ClientError::Kind::Refused,
                                       fmt::format("key {} holds a control character", quote_text(bad->substr(0, 200)))));
    }
    for (std::size_t first = 0; first < keys.size(); first += KEYS_PER_DELETE) {
        const auto batch = keys.subspan(first, std::min(KEYS_PER_DELETE, keys.size() - first));
        const std::string document = delete_document(batch, location_.prefix);
        S3Request request;
        request.method = "POST";
        request.query = "delete=";
        request.body.assign(document.begin(), document.end());
        request.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", base64_of(md5_of(request.body))}};
        request.response_limit = LIST_PAGE_LIMIT;
        auto answer = connection_->run_one(std::move(request));
        if (!answer) return failure(std::move(answer.error()));
        const std::string_view xml = text_of(answer->body);
        // A 200 that is not a DeleteResult (an error document) removed nothing that can be told.
        if (answer->status != HTTP_OK || answer->too_large || xml.find("<DeleteResult") == std::string_view::npos) {
            return failure(status_error(*answer));
        }
        for (auto& [key, code] : parse_delete_errors(xml)) {
            std::string relative = key.starts_with(location_.prefix) ? key.substr(location_.prefix.size()) : key;
            failures.emplace_back(std::move(relative), std::move(code));
        }
    }
    return failures;
}

}  // namespace pak::client

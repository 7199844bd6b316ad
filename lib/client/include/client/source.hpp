#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"
#include "client/http_settings.hpp"

namespace pak::client {

using Bytes = std::vector<std::uint8_t>;

using FetchResult = std::expected<Bytes, FetchError>;

// One file wanted by a batch fetch: its path relative to the source and the
// most bytes it may have (a larger file fails with TooLarge).
struct FetchRequest {
    std::string path;
    std::uint64_t size_limit = 0;
};

// Receives each result of a batch fetch with the index of its request.
using FetchConsumer = std::function<void(std::size_t index, FetchResult&& result)>;

// A baked output directory as a client reaches it: files by their path
// relative to the directory, on disk or under a base URL. Paths are
// relative, "/"-separated, without "." or ".." components.
class Source {
public:
    virtual ~Source() = default;

    // The directory or base URL, as the user gave it.
    virtual const std::string& name() const = 0;

    // The whole file, failing with TooLarge when it has more than `size_limit`
    // bytes; unless a source knows better, a batch of one.
    virtual FetchResult fetch(std::string_view path, std::uint64_t size_limit);

    // Fetches every request with up to `parallel` fetches at a time and hands
    // each result to `consume` as it completes, in no particular order. A
    // directory calls `consume` from up to `parallel` threads at once; over
    // HTTP it is called from the calling thread only.
    virtual void fetch_many(std::span<const FetchRequest> requests, unsigned parallel,
                            const FetchConsumer& consume) = 0;
};

// A base URL (http:// or https://) or a directory: which of the two `text` names.
bool is_url(std::string_view text);

// How stores are reached: over HTTP with `http`; in object storage at the
// endpoint given on the command line (empty: from the environment).
struct SourceSettings {
    HttpSettings http;
    std::string s3_endpoint;
};

// Opens the directory, base URL or s3:// store named by `text`.
std::expected<std::unique_ptr<Source>, ClientError> open_source(const std::string& text,
                                                                const SourceSettings& settings = {});

// A path is safe to hand to a source when it is relative, "/"-separated, has
// no empty, "." or ".." component and no NUL byte.
bool is_safe_relative_path(std::string_view path);

// Whether a key or path holds a C0 control character or DEL: bytes that XML
// cannot carry as they are, or that a server would read as another.
bool has_control_character(std::string_view text);

}  // namespace pak::client

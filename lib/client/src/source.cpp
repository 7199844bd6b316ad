#include "client/source.hpp"

#include <algorithm>

#include "client/directory_source.hpp"
#include "client/http_source.hpp"
#include "client/s3_source.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"

namespace pak::client {
namespace {

// Longer paths than any a bake writes are refused rather than resolved.
constexpr std::size_t MAX_PATH_LENGTH = 1024;

}  // namespace

FetchResult Source::fetch(std::string_view path, std::uint64_t size_limit) {
    const FetchRequest request{std::string(path), size_limit};
    FetchResult result = std::unexpected(FetchError{FetchError::Kind::Failed, "not fetched"});
    fetch_many(std::span(&request, 1), 1, [&](std::size_t, FetchResult&& fetched) { result = std::move(fetched); });
    return result;
}

bool is_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

std::expected<std::unique_ptr<Source>, ClientError> open_source(const std::string& text,
                                                                const SourceSettings& settings) {
    if (is_s3_url(text)) {
        PAK_TRY_ASSIGN(S3Settings s3, resolve_s3_settings(settings.s3_endpoint, process_environment()));
        PAK_TRY_ASSIGN(std::unique_ptr<S3Source> source, S3Source::open(text, std::move(s3), S3Limits::of(settings.http.limits)));
        return source;
    }
    if (is_url(text)) {
        PAK_TRY_ASSIGN(std::unique_ptr<HttpSource> source, HttpSource::open(text, settings.http));
        return source;
    }
    PAK_TRY_ASSIGN(std::unique_ptr<DirectorySource> source, DirectorySource::open(text));
    return source;
}

bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.size() > MAX_PATH_LENGTH) return false;
    // A string_view can hold a NUL that a C interface would take for the end, so the path checked
    // and the path opened would differ.
    if (path.find('\0') != std::string_view::npos) return false;
    return manifest::has_only_named_components(path);
}

}  // namespace pak::client

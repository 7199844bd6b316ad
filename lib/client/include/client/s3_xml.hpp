#pragma once

// The XML of object storage: the listings, delete answers and error
// documents a server (or something posing as one) sends, read safely, and
// the documents sent to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pak::client {

// One object as a listing gives it; the key is relative to the store's prefix.
struct S3Object {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;           // without quotes; the MD5 in hex of a single-part object
    std::string last_modified;  // "2026-12-15T07:30:00.000Z"
};

// One page of ListObjectsV2.
struct S3ListPage {
    std::vector<S3Object> objects;  // keys as the server gives them, whole
    bool truncated = false;
    std::string next_token;
};

// Parses a ListObjectsV2 answer. Only the elements used are read; text is
// unescaped; an element without a key or with a bad size fails the page.
std::expected<S3ListPage, std::string> parse_list_page(std::string_view xml);

// The keys a multi-object delete answered with an <Error>, with their codes.
std::vector<std::pair<std::string, std::string>> parse_delete_errors(std::string_view xml);

// The text of XML with its five named entities and numeric character
// references replaced; nothing when a reference is malformed.
std::optional<std::string> xml_unescape(std::string_view text);

// Text made safe to put between XML tags.
std::string xml_escape(std::string_view text);

// The error code of an S3 error document (<Error><Code>...</Code>), or "".
std::string s3_error_code(std::span<const std::uint8_t> body);

// The ETag of a CopyObjectResult, without its quotes ("" when it has none).
std::string copy_result_etag(std::string_view xml);

// The multi-object delete document of the keys, each with the prefix put before it.
std::string delete_document(std::span<const std::string> keys, std::string_view prefix);

}  // namespace pak::client

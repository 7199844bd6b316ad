#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pak::client {

// Whether an HTTP ETag names the content it came with: a strong tag that is
// the MD5 (as S3 and the stores compatible with it give for an object put
// whole) or the SHA-256 of exactly these bytes, in hexadecimal. Only such a
// tag, given again for another URL, shows that URL serves the same bytes;
// a tag made of a file's time and size (nginx, Apache) or a weak one does not.
bool etag_names_content(std::string_view etag, std::span<const std::uint8_t> bytes);

}  // namespace pak::client

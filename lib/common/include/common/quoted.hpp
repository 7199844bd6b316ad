#pragma once

#include <string>
#include <string_view>

namespace pak {

// The double-quoted, backslash-escaped form in which messages show texts:
// \" \\ \t \r \n \0, \u{..} for other non-printable characters, printable
// non-ASCII characters as they are.
std::string quote_text(std::string_view text);

// The same for a path given as raw bytes; each byte that is not part of valid
// UTF-8 is written as \xNN.
std::string quote_path(std::string_view bytes);

}  // namespace pak

/*
 * Holds header lines whose memory is overwritten before release, checks the form of header lines,
 * shortens URLs to hide their query, and applies the curl options that transfers share.
 */
#include "client/http_settings.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace pak::client {

SecretHeaders& SecretHeaders::operator=(const SecretHeaders& other) {
    if (this != &other) {
        // Wiped first, because assigning over the lines could free their storage with the old
        // bytes still in it. The self check keeps this from erasing the source.
        wipe();
        lines_ = other.lines_;
    }
    return *this;
}

SecretHeaders::~SecretHeaders() { wipe(); }

void SecretHeaders::wipe() {
    for (std::string& line : lines_) {
        // A plain memset just before memory is released may be optimized away; OPENSSL_cleanse is
        // not.
        if (!line.empty()) OPENSSL_cleanse(line.data(), line.size());
    }
    lines_.clear();
}

std::optional<std::string> header_line_problem(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "a header must have the form 'Name: value'";
    const auto is_token = [](unsigned char c) {
        return std::isalnum(c) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token)) {
        return "a header name may hold only letters, digits and !#$%&'*+-.^_`|~";
    }
    // The name has already passed the token check, so line breaks are sought from the colon on.
    // One inside the value would begin another header.
    if (line.find_first_of("\r\n", colon) != std::string_view::npos || line.find('\0') != std::string_view::npos) {
        return "a header value must not hold a line break or a NUL byte";
    }
    return std::nullopt;
}

std::string without_query(std::string_view url) {
    const auto mark = url.find('?');
    if (mark == std::string_view::npos) return std::string(url);
    // "a/b?k=v" becomes "a/b?...".
    return std::string(url.substr(0, mark)) + "?...";
}

void set_transfer_basics(void* easy, const std::string& url, std::chrono::seconds connect_timeout,
                         std::chrono::seconds stall_timeout) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which do not go well with threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "pak-client/0.1");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout.count()));
    // With the time below, a transfer ends after staying under one byte per second for
    // stall_timeout; a slow one that keeps moving goes on.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_timeout.count()));
}

}  // namespace pak::client

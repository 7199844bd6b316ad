#include "client/s3_xml.hpp"

#include <cctype>
#include <fmt/format.h>

namespace pak::client {
namespace {

constexpr std::size_t ERROR_CODE_LIMIT = 64;
constexpr std::size_t KEY_LENGTH_LIMIT = 1024;
constexpr std::size_t UNESCAPED_LIMIT = 64 * 1024;

// The text between <name> and </name> from `from` on; the position after it.
struct Element {
    std::string_view text;
    std::size_t end = std::string_view::npos;
};

Element next_element(std::string_view xml, std::string_view name, std::size_t from) {
    const std::string open = fmt::format("<{}>", name);
    const std::string close = fmt::format("</{}>", name);
    const auto start = xml.find(open, from);
    if (start == std::string_view::npos) return {};
    const auto body = start + open.size();
    const auto stop = xml.find(close, body);
    if (stop == std::string_view::npos) return {};
    return {xml.substr(body, stop - body), stop + close.size()};
}

std::optional<std::string> element_text(std::string_view xml, std::string_view name) {
    const Element element = next_element(xml, name, 0);
    if (element.end == std::string_view::npos) return std::nullopt;
    return xml_unescape(element.text);
}

std::string unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void append_utf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (code >> 12)));
        text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (code >> 18)));
        text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::optional<std::uint32_t> character_reference(std::string_view digits) {
    int base = 10;
    if (digits.starts_with('x')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    }
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return code;
}

}  // namespace

std::optional<std::string> xml_unescape(std::string_view text) {
    if (text.size() > UNESCAPED_LIMIT) return std::nullopt;
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '&') {
            plain.push_back(text[at++]);
            continue;
        }
        const auto semicolon = text.find(';', at);
        if (semicolon == std::string_view::npos || semicolon - at > 12) return std::nullopt;
        const std::string_view name = text.substr(at + 1, semicolon - at - 1);
        if (name == "amp") {
            plain.push_back('&');
        } else if (name == "lt") {
            plain.push_back('<');
        } else if (name == "gt") {
            plain.push_back('>');
        } else if (name == "quot") {
            plain.push_back('"');
        } else if (name == "apos") {
            plain.push_back('\'');
        } else if (name.starts_with('#')) {
            const auto code = character_reference(name.substr(1));
            if (!code) return std::nullopt;
            append_utf8(plain, *code);
        } else {
            return std::nullopt;
        }
        at = semicolon + 1;
    }
    return plain;
}

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped.push_back(c);
        }
    }
    return escaped;
}

std::expected<S3ListPage, std::string> parse_list_page(std::string_view xml) {
    S3ListPage page;
    if (xml.find("<ListBucketResult") == std::string_view::npos) {
        return std::unexpected(std::string("the listing is not a ListBucketResult document"));
    }
    std::size_t at = 0;
    for (;;) {
        const Element contents = next_element(xml, "Contents", at);
        if (contents.end == std::string_view::npos) break;
        at = contents.end;
        const auto key = element_text(contents.text, "Key");
        const auto size_text = element_text(contents.text, "Size");
        const auto size = size_text ? parse_size(*size_text) : std::nullopt;
        if (!key || key->empty() || key->size() > KEY_LENGTH_LIMIT || !size) {
            return std::unexpected(std::string("the listing has an object without a readable key or size"));
        }
        S3Object object{*key, *size, unquoted(element_text(contents.text, "ETag").value_or("")),
                        element_text(contents.text, "LastModified").value_or("")};
        page.objects.push_back(std::move(object));
    }
    page.truncated = element_text(xml, "IsTruncated").value_or("false") == "true";
    if (page.truncated) {
        const auto token = element_text(xml, "NextContinuationToken");
        if (!token || token->empty() || token->size() > KEY_LENGTH_LIMIT) {
            return std::unexpected(std::string("the listing is cut off but gives no continuation token"));
        }
        page.next_token = *token;
    }
    return page;
}

std::vector<std::pair<std::string, std::string>> parse_delete_errors(std::string_view xml) {
    std::vector<std::pair<std::string, std::string>> errors;
    for (std::size_t at = 0;;) {
        const Element error = next_element(xml, "Error", at);
        if (error.end == std::string_view::npos) break;
        at = error.end;
        errors.emplace_back(element_text(error.text, "Key").value_or("?"), element_text(error.text, "Code").value_or("?"));
    }
    return errors;
}

std::string s3_error_code(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const auto open = text.find("<Code>");
    if (open == std::string_view::npos) return {};
    const auto start = open + 6;
    const auto close = text.find("</Code>", start);
    if (close == std::string_view::npos || close - start > ERROR_CODE_LIMIT) return {};
    std::string code;
    for (const char c : text.substr(start, close - start)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') code.push_back(c);
    }
    return code;
}

std::string copy_result_etag(std::string_view xml) { return unquoted(element_text(xml, "ETag").value_or("")); }

std::string delete_document(std::span<const std::string> keys, std::string_view prefix) {
    std::string document = R"(<?xml version="1.0" encoding="UTF-8"?><Delete><Quiet>true</Quiet>)";
    for (const std::string& key : keys) {
        document += fmt::format("<Object><Key>{}{}</Key></Object>", xml_escape(prefix), xml_escape(key));
    }
    document += "</Delete>";
    return document;
}

}  // namespace pak::client

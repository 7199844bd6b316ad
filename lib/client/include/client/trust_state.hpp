#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "client/error.hpp"

namespace pak::client {

// What a client remembers of the releases it trusted: the highest sequence
// it has seen signed by each key, so that a store rolled back to an older
// signed release is refused next time, as TUF clients keep their trusted
// metadata. The file holds one line "KEY_ID SEQUENCE" per key (16 upper-case
// hexadecimal digits, then decimal), in key order; the functions below take
// key ids as they are shown (signing::key_id_text), without leading zeros.
class TrustState {
public:
    // The state kept in `path`; empty when the file does not exist yet. A
    // file that is not regular, larger than a state ever grows, or not of the
    // form above is an error, never taken as empty.
    static std::expected<TrustState, ClientError> load(const std::filesystem::path& path);

    // The highest sequence seen signed by the key; 0 for a key never seen.
    std::uint64_t highest(std::string_view key_id) const;

    // Raises the key's sequence to `sequence` and writes the file again
    // (under a temporary name beside it, renamed over it), unless it already
    // names that sequence or a higher one.
    std::expected<void, ClientError> remember(std::string_view key_id, std::uint64_t sequence);

private:
    explicit TrustState(std::filesystem::path path) : path_(std::move(path)) {}

    std::expected<void, ClientError> save() const;

    std::filesystem::path path_;
    std::map<std::string, std::uint64_t, std::less<>> highest_;
};

}  // namespace pak::client

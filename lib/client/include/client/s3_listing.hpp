#pragma once

// The objects of one listing of a store in a bucket, held compactly. A
// listing is outside input: its size is bounded by a budget that fits a
// retail store with room to spare, however many keys a server claims.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/s3_xml.hpp"

namespace pak::client {

// How much one listing may hold. A retail release is about 1.7 million
// objects (shards and links) with keys of some 40 bytes, in 1,700 pages.
struct S3ListingBudget {
    std::size_t objects = 4'000'000;
    std::uint64_t key_bytes = std::uint64_t{256} << 20;
    std::size_t pages = 10'000;
    // A server that hands out page after page with no key in it is not listing.
    std::size_t empty_pages_in_a_row = 100;
};

// One listed object as it is kept: its key relative to the store's prefix
// (a view into the listing, valid while the listing lives), its size, the
// MD5 its ETag names when it is one, and its time when it reads as one.
struct S3ListedObject {
    std::string_view key;
    std::uint64_t size = 0;
    std::optional<std::array<std::uint8_t, 16>> md5;
    std::optional<std::int64_t> modified;  // seconds since 1970

    // The ETag as lower-case hex digits, or "" when it is not an MD5 (a
    // multipart object's, or none).
    std::string etag() const;
};

class S3Listing {
public:
    // Adds an object whose key is already relative to the prefix; an error
    // when it goes past the budget's objects or key bytes.
    std::expected<void, std::string> add(const S3Object& object, const S3ListingBudget& budget);

    // Puts the keys in byte order for look-ups; an error names a key listed twice.
    std::expected<void, std::string> finish();

    std::size_t size() const { return records_.size(); }
    S3ListedObject at(std::size_t index) const;
    // After finish(): the object of a key, when it was listed.
    std::optional<S3ListedObject> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }

private:
    // 40 bytes an object, its key apart.
    struct Record {
        std::uint32_t key_offset = 0;
        std::uint16_t key_length = 0;
        bool has_md5 = false;
        bool has_time = false;
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::array<std::uint8_t, 16> md5{};
    };

    std::string_view key_of(const Record& record) const;

    // Keys in blocks that never move, so that no block is copied as the listing grows.
    std::vector<std::string> key_blocks_;
    std::deque<Record> records_;
    std::uint64_t key_bytes_ = 0;
};

}  // namespace pak::client

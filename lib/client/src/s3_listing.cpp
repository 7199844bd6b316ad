#include "client/s3_listing.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "common/utc_stamp.hpp"

namespace pak::client {
namespace {

constexpr std::size_t KEY_BLOCK_SIZE = std::size_t{1} << 20;

std::optional<std::array<std::uint8_t, 16>> md5_of_etag(std::string_view etag) {
    std::array<std::uint8_t, 16> md5{};
    if (!hex_decode(etag, md5, HexCase::Either)) return std::nullopt;
    return md5;
}

}  // namespace

std::string S3ListedObject::etag() const { return md5 ? hex_encode(*md5) : std::string(); }

std::expected<void, std::string> S3Listing::add(const S3Object& object, const S3ListingBudget& budget) {
    if (records_.size() >= budget.objects) {
        return std::unexpected(fmt::format("more than {} objects, more than a store holds", budget.objects));
    }
    if (key_bytes_ + object.key.size() > budget.key_bytes) {
        return std::unexpected(fmt::format("more than {} bytes of keys, more than a store holds", budget.key_bytes));
    }
    // Keys are at most a kilobyte (the page reader refuses longer ones), far less than a block.
    if (key_blocks_.empty() || key_blocks_.back().size() + object.key.size() > KEY_BLOCK_SIZE) {
        key_blocks_.emplace_back().reserve(KEY_BLOCK_SIZE);
    }
    std::string& block = key_blocks_.back();
    Record record;
    record.key_offset = static_cast<std::uint32_t>((key_blocks_.size() - 1) * KEY_BLOCK_SIZE + block.size());
    record.key_length = static_cast<std::uint16_t>(object.key.size());
    block.append(object.key);
    key_bytes_ += object.key.size();
    record.size = object.size;
    if (const auto md5 = md5_of_etag(object.etag)) {
        record.has_md5 = true;
        record.md5 = *md5;
    }
    if (const auto modified = parse_listed_stamp(object.last_modified)) {
        record.has_time = true;
        record.modified = *modified;
    }
    records_.push_back(record);
    return {};
}

std::string_view S3Listing::key_of(const Record& record) const {
    const std::string& block = key_blocks_[record.key_offset / KEY_BLOCK_SIZE];
    return std::string_view(block).substr(record.key_offset % KEY_BLOCK_SIZE, record.key_length);
}

std::expected<void, std::string> S3Listing::finish() {
    const auto by_key = [this](const Record& a, const Record& b) { return key_of(a) < key_of(b); };
    // S3 lists keys in byte order already; another server may not.
    if (!std::ranges::is_sorted(records_, by_key)) std::ranges::sort(records_, by_key);
    const auto twice = std::ranges::adjacent_find(records_, [this](const Record& a, const Record& b) {
        return key_of(a) == key_of(b);
    });
    if (twice != records_.end()) {
        return std::unexpected(fmt::format("the listing gives key {} twice", quote_text(key_of(*twice).substr(0, 200))));
    }
    return {};
}

S3ListedObject S3Listing::at(std::size_t index) const {
    const Record& record = records_[index];
    S3ListedObject object{key_of(record), record.size, std::nullopt, std::nullopt};
    if (record.has_md5) object.md5 = record.md5;
    if (record.has_time) object.modified = record.modified;
    return object;
}

std::optional<S3ListedObject> S3Listing::find(std::string_view key) const {
    const auto found = std::ranges::lower_bound(records_, key, {}, [this](const Record& record) { return key_of(record); });
    if (found == records_.end() || key_of(*found) != key) return std::nullopt;
    return at(static_cast<std::size_t>(found - records_.begin()));
}

}  // namespace pak::client

#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "dat/namespace.hpp"

namespace pak::tools {

using dat::CELL_NAMESPACE;
using dat::LOCAL_NAMESPACE;
using dat::PORTAL_NAMESPACE;

// The address of a bundle entry. Ordered by label bytes (a label sorts before
// any longer label it begins), then by file id; every consumer relies on it.
struct BundleKey {
    std::string label;
    std::uint32_t file_id = 0;

    friend bool operator==(const BundleKey&, const BundleKey&) = default;
    friend std::strong_ordering operator<=>(const BundleKey& a, const BundleKey& b) {
        // std::string compares as unsigned bytes through char_traits<char>.
        if (const int order = a.label.compare(b.label); order != 0) return order <=> 0;
        return a.file_id <=> b.file_id;
    }
};

// An entry's bytes: held by the entry itself, or a view of memory the bundle
// keeps alive for it (the arenas its readers fill).
class EntryBytes {
public:
    using value_type = std::uint8_t;
    using iterator = const std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    EntryBytes() = default;
    EntryBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
    EntryBytes(std::initializer_list<std::uint8_t> bytes) : owned_(bytes) {}
    static EntryBytes view(std::span<const std::uint8_t> bytes) {
        EntryBytes entry;
        entry.view_ = bytes;
        return entry;
    }

    const std::uint8_t* data() const { return view_.data() != nullptr ? view_.data() : owned_.data(); }
    std::size_t size() const { return view_.data() != nullptr ? view_.size() : owned_.size(); }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }

    friend bool operator==(const EntryBytes& a, const EntryBytes& b) { return std::ranges::equal(a, b); }
    friend bool operator==(const EntryBytes& a, const std::vector<std::uint8_t>& b) { return std::ranges::equal(a, b); }

private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> view_;
};

// Every file of a run by its address, in key order.
using BundleEntries = std::map<BundleKey, EntryBytes, std::less<>>;

}  // namespace pak::tools

#pragma once

#include <compare>
#include <cstdint>
#include <functional>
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

// Every file of a run by its address, in key order.
using BundleEntries = std::map<BundleKey, std::vector<std::uint8_t>, std::less<>>;

}  // namespace pak::tools

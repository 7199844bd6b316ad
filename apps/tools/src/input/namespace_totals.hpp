// The entries and bytes of each namespace of a bundle or a release.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "input/bundle_types.hpp"

namespace pak::tools {

// The entries of one namespace of a release and their bytes.
struct NamespaceTotals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    friend bool operator==(const NamespaceTotals&, const NamespaceTotals&) = default;
};

// By namespace label.
using NamespaceTotalsMap = std::map<std::string, NamespaceTotals>;

// The entries and bytes of each namespace of a bundle.
NamespaceTotalsMap namespace_totals(const BundleEntries& entries);

}  // namespace pak::tools

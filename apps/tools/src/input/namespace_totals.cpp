#include "input/namespace_totals.hpp"

namespace pak::tools {

NamespaceTotalsMap namespace_totals(const BundleEntries& entries) {
    NamespaceTotalsMap totals;
    NamespaceTotals* current = nullptr;
    const std::string* current_label = nullptr;
    for (const auto& [key, bytes] : entries) {
        // Entries come grouped by label: one map lookup per namespace.
        if (current_label == nullptr || *current_label != key.label) {
            current_label = &key.label;
            current = &totals[key.label];
        }
        ++current->entries;
        current->bytes += bytes.size();
    }
    return totals;
}

}  // namespace pak::tools

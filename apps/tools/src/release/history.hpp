// The immutable layout's history entry for the release a bake switched to.
#pragma once

#include <optional>
#include <string_view>

#include "input/namespace_totals.hpp"
#include "manifest/release.hpp"
#include "run/error.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// What a bake switched its root to.
struct SwitchedRelease {
    std::string_view release_id;
    std::string_view time;  // the manifest's generated_at
    const NamespaceTotalsMap* namespaces = nullptr;
    const std::optional<manifest::Release>* signed_release = nullptr;
    std::string_view channel;  // "" for the default one
};

// After the switch, while the bake holds the lock: adds a "bake" entry to
// the store's history, unless its newest entry names the same release with
// the same sequence already (a re-bake that left the root as it was).
ToolResult<void> record_bake_history(const OutputDirectory& output, const SwitchedRelease& switched);

}  // namespace pak::tools

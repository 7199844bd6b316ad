// The release a bake replaces: what it holds, and the warning when much of it is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "input/namespace_totals.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// What the release in an output directory holds: its namespaces and how
// many entries each has (the bytes are not known and left 0). Read from its
// manifest.json, and for schema 2 the entry counts in its catalogs'
// headers, so that it costs little whatever the size of the release.
// Nothing when there is no release there, or it cannot be read: every byte
// is outside input, and a release not understood is simply not compared.
std::optional<NamespaceTotalsMap> read_release_summary(const OutputDirectory& output);

// Whether the served manifest.json describes a boot pack other than the
// boot.tma beside it by size or digest: what a switch stopped between its
// renames leaves. False where either is missing or cannot be read.
bool served_boot_pack_disagrees(int root);

// The warning for a re-bake that drops namespaces the replaced release
// had, or more than half of its entries; nothing when it drops neither.
std::optional<std::string> dropped_release_warning(const NamespaceTotalsMap& replaced, const NamespaceTotalsMap& baked);

}  // namespace pak::tools

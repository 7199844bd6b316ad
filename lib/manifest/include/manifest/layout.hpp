#pragma once

#include <string_view>

namespace pak::manifest {

// The names a bake writes inside its output directory. They are also the
// URLs clients use, relative to the directory's root, so the bake and the
// CDN tools spell them from here alone.
inline constexpr std::string_view SHARDS_DIRECTORY = "shards";
inline constexpr std::string_view BOOT_PACK_FILE = "boot.tma";
inline constexpr std::string_view CATALOG_DIRECTORY = "manifest";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view SHARD_SUFFIX = ".bin";
// Every temporary file of a run lives here, so that a killed run's
// leftovers are found in one place; emptied when a run starts, removed when
// it ends. The CDN tools report and prune what a killed run left in it.
inline constexpr std::string_view TEMPORARY_DIRECTORY = ".pak-slice-tmp";
// What the last complete bake saw of its inputs and wrote, so that the next
// one can skip what has not changed. Only the bake reads it; clients never
// do, and the CDN tools leave it alone (it is neither referenced nor a
// leftover). Removed before a bake changes anything else, written again
// right after manifest.json.
inline constexpr std::string_view REBAKE_STATE_FILE = ".pak-slice-state";

}  // namespace pak::manifest

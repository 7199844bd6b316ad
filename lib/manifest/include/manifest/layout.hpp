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
// The signed release: the digest of every file not named by its digest, and
// its minisign signature.
inline constexpr std::string_view RELEASE_FILE = "release.json";
inline constexpr std::string_view RELEASE_SIGNATURE_FILE = "release.json.minisig";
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

// The release switch. A bake stages the new catalogs in a directory of this
// name inside the temporary directory and exchanges it with the served one;
// the boot pack and manifest.json wait in the temporary directory under their
// own names with a numbered suffix ("boot.tma.3") until they are renamed into
// place, the boot pack first. So a staged manifest without a staged boot pack
// beside it is a switch that was stopped half-way.
inline constexpr std::string_view STAGED_CATALOG_DIRECTORY = "manifest";
// A convention link whose target changes is made beside it under this prefix
// ("shards/eor-portal/.pak-slice-next.0x0E000002.bin") before the switch and
// renamed over it after.
inline constexpr std::string_view STAGED_LINK_PREFIX = ".pak-slice-next.";

}  // namespace pak::manifest

// The release switch: the renames that put a staged release in place.
#pragma once

#include <functional>

#include "boot/boot_pack.hpp"
#include "common/file_io.hpp"
#include "run/error.hpp"
#include "run/output_directory.hpp"
#include "output/symlinks.hpp"

namespace pak::tools {

// Writes the text of manifest.json into the open file it is given.
using ManifestTextWriter = std::function<IoResult(int fd)>;

// What a run staged for the switch besides the manifest.
struct StagedRelease {
    const StagedBootPack& boot_pack;
    bool catalogs = false;          // schema 2: the staged catalog directory
    StagedLinks* links = nullptr;   // schema 2: the links whose targets change
    bool durable = false;           // sync the file system around the switch
};

// The last step of both pipelines. Everything that can fail happens first:
// manifest.json is written under its temporary name and every name the
// switch replaces is checked. Then the switch, a few renames with nothing
// between them: the boot pack, the catalog directory (exchanged with
// manifest/ in one step), manifest.json. The manifest describes the boot
// pack by size and digest, so a client that meets a switch half-done sees a
// boot pack its manifest does not describe, and tries again; the files it
// checks against come last. After the switch the staged links are renamed
// into place and the previous catalogs removed. A run stopped or failed
// before the switch leaves the previous release exactly as it was.
ToolResult<void> switch_release(const OutputDirectory& output, const StagedRelease& staged,
                                const ManifestTextWriter& write_manifest);

// Puts the staged catalog directory in place at once, for catalogs that no
// manifest refers to.
ToolResult<void> switch_catalogs(const OutputDirectory& output);

}  // namespace pak::tools

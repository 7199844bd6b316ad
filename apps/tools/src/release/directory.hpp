// The immutable layout's release directory, put in place before the switch.
#pragma once

#include <span>
#include <string>

#include "boot/boot_pack.hpp"
#include "run/error.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// Puts the immutable layout's release directory releases/<id>/ in place
// before the release switch: the boot pack as releases/<id>/boot.tma and
// the staged catalog of every namespace of `namespaces` as
// releases/<id>/manifest/<slug>.bin, with <id> derived from their sizes and
// digests. Each is a hard link of the file the switch puts at the fixed
// name, so no byte is stored twice. A file already there with the right
// bytes is kept (an identical re-bake, a switch back to an earlier release)
// and the fixed name then gets its inode; a missing or damaged one is
// replaced whole by a rename, never rewritten in place. Nothing names the
// directory until the new manifest.json does, so a stop here leaves the
// served release as it was. Returns the id.
ToolResult<std::string> write_release_directory(const OutputDirectory& output, StagedBootPack& boot_pack,
                                                std::span<const std::string> namespaces);

}  // namespace pak::tools

#pragma once

#include <cstdint>
#include <filesystem>

#include "bundle.hpp"
#include "error.hpp"
#include "manifest/manifest.hpp"
#include "output_layout.hpp"

namespace pak::tools {

// Writes <output>/boot.tma with every bundle entry of the boot keep set, in
// bundle order, and describes the file as read back from disk.
ToolResult<manifest::BootPack> write_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                               const OutputLayout& layout);

}  // namespace pak::tools

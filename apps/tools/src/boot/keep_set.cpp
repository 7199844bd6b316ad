#include "boot/keep_set.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "dat/landblock.hpp"
#include "dat/walk.hpp"
#include "common/try.hpp"
#include "input/existing_shards.hpp"

namespace pak::tools {
namespace {

constexpr std::int32_t GRID_SIZE = 256;

std::uint32_t landblock_file_id(std::uint32_t landblock, std::uint32_t suffix) {
    return (landblock << 16) | suffix;
}

// Objects first, then buildings, each in file order.
void walk_landblock(const dat::ResourceSource& source, const dat::landblock::LandblockInfo& info, dat::KeepSet& keep) {
    for (const auto& object : info.objects) dat::walk_model(source, object.id, keep, 0);
    for (const auto& building : info.buildings) dat::walk_model(source, building.model_id, keep, 0);
}

dat::KeepSet fixed_and_landblock_keys(const std::vector<std::uint32_t>& cells) {
    dat::KeepSet keep;
    for (const std::uint32_t file_id : BOOT_FIXED_PORTAL_IDS) {
        keep.insert(dat::KeepKey{PORTAL_NAMESPACE, file_id});
    }
    for (const std::uint32_t landblock : cells) {
        keep.insert(dat::KeepKey{CELL_NAMESPACE, landblock_file_id(landblock, LANDBLOCK_FILE_SUFFIX)});
        keep.insert(dat::KeepKey{CELL_NAMESPACE, landblock_file_id(landblock, LANDBLOCK_INFO_FILE_SUFFIX)});
    }
    return keep;
}

}  // namespace

dat::DatResult<std::vector<std::uint8_t>> BundleSource::get_file_by_key(const dat::ResourceKey& key) const {
    looked_up_.push_back(dat::KeepKey{std::string(key.namespace_label), key.file_id});
    const auto found = entries_.find(BundleKey{std::string(key.namespace_label), key.file_id});
    if (found == entries_.end()) {
        return std::unexpected(dat::DatError::other(
            fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_label, key.file_id)));
    }
    const auto bytes = bytes_of(found->second);
    if (!bytes) {
        if (!read_back_failure_) read_back_failure_ = bytes.error();
        return std::unexpected(dat::DatError::other(bytes.error().message()));
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

ToolResult<std::span<const std::uint8_t>> BundleSource::bytes_of(const EntryBytes& entry) const {
    if (!entry.is_set_aside()) return entry.span();
    if (const auto found = read_back_.find(&entry); found != read_back_.end()) return std::span(found->second);
    if (shards_ == nullptr) {
        return std::unexpected(ToolError::validation("bytes set aside with no output to read them from"));
    }
    PAK_TRY_ASSIGN(std::vector<std::uint8_t> bytes, shards_->read_back(entry));
    return std::span<const std::uint8_t>(read_back_.emplace(&entry, std::move(bytes)).first->second);
}

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t boot_landblock) {
    const auto x = static_cast<std::int32_t>((boot_landblock >> 8) & 0xFF);
    const auto y = static_cast<std::int32_t>(boot_landblock & 0xFF);
    std::vector<std::uint32_t> cells;
    for (std::int32_t dx = -1; dx <= 1; ++dx) {
        for (std::int32_t dy = -1; dy <= 1; ++dy) {
            const std::int32_t nx = x + dx;
            const std::int32_t ny = y + dy;
            if (nx < 0 || nx >= GRID_SIZE || ny < 0 || ny >= GRID_SIZE) continue;
            cells.push_back(static_cast<std::uint32_t>((nx << 8) | ny));
        }
    }
    return cells;
}

bool boot_pack_reads_from_memory(std::string_view label, std::uint32_t file_id, std::uint32_t boot_landblock) {
    if (label != CELL_NAMESPACE) return false;
    const std::uint32_t suffix = file_id & 0xFFFF;
    if (suffix != LANDBLOCK_FILE_SUFFIX && suffix != LANDBLOCK_INFO_FILE_SUFFIX) return false;
    const auto cells = spawn_neighborhood_cells(boot_landblock);
    return std::find(cells.begin(), cells.end(), file_id >> 16) != cells.end();
}

dat::KeepSet compute_boot_keep_set(const BundleEntries& entries, std::uint32_t boot_landblock) {
    return compute_boot_keep_set(entries, boot_landblock, BundleSource(entries));
}

dat::KeepSet compute_boot_keep_set(const BundleEntries& entries, std::uint32_t boot_landblock,
                                   const dat::ResourceSource& models) {
    const auto cells = spawn_neighborhood_cells(boot_landblock);
    // Fixed and landblock keys go in before any walk: the walk treats them as visited.
    dat::KeepSet keep = fixed_and_landblock_keys(cells);
    for (const std::uint32_t landblock : cells) {
        const BundleKey info_key{CELL_NAMESPACE, landblock_file_id(landblock, LANDBLOCK_INFO_FILE_SUFFIX)};
        const auto found = entries.find(info_key);
        if (found == entries.end()) continue;
        const auto info = dat::landblock::LandblockInfo::unpack(found->second);
        if (!info) continue;
        walk_landblock(models, *info, keep);
    }
    return keep;
}

}  // namespace pak::tools

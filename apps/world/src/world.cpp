#include "world.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "common/try.hpp"
#include "core_archive.hpp"
#include "dat_files.hpp"
#include "world_layout.hpp"

namespace pak::world {
namespace {

dat::DatResult<void> create_output_directory(const std::filesystem::path& output) {
    std::error_code error;
    std::filesystem::create_directories(output, error);
    if (error) {
        return std::unexpected(dat::DatError::other(fmt::format("create {}: {}", output.string(), error.message())));
    }
    return {};
}

// The portal, local and archive steps, one after another.
dat::DatResult<std::vector<NamespaceSummary>> write_small_files(const WorldLayout& layout,
                                                                const WorldOptions& options) {
    const std::filesystem::path& output = options.output;
    std::vector<NamespaceSummary> summaries;
    PAK_TRY_ASSIGN(auto portal, write_portal_dat(layout, output / PORTAL_FILE_NAME));
    summaries.push_back(std::move(portal));
    PAK_TRY_ASSIGN(auto local, write_local_dat(layout, output / LOCAL_FILE_NAME, options.patched_local_files));
    summaries.push_back(std::move(local));
    PAK_TRY_ASSIGN(const auto core, write_core_archive(layout, output / CORE_FILE_NAME));
    summaries.insert(summaries.end(), core.begin(), core.end());
    return summaries;
}

}  // namespace

dat::DatResult<std::vector<NamespaceSummary>> generate_world(const WorldOptions& options) {
    PAK_TRY(create_output_directory(options.output));
    const WorldLayout layout(options.seed, options.scale);
    // The cell file is as large as the others together: it gets the second
    // core. The files are independent, so the bytes do not depend on timing.
    const auto write_cell = [&] { return write_cell_dat(layout, options.output / CELL_FILE_NAME); };
    std::future<dat::DatResult<NamespaceSummary>> cell;
    try {
        cell = std::async(std::launch::async, write_cell);
    } catch (const std::system_error&) {
        cell = std::async(std::launch::deferred, write_cell);  // no thread to be had: one after the other
    }
    auto others = write_small_files(layout, options);
    auto cell_summary = cell.get();
    if (!others) return std::unexpected(others.error());
    if (!cell_summary) return std::unexpected(cell_summary.error());
    others->insert(others->begin() + 1, std::move(*cell_summary));
    return std::move(*others);
}

}  // namespace pak::world

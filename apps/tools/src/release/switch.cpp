#include "release/switch.hpp"

#include <cerrno>

#include "output/catalogs.hpp"
#include "common/try.hpp"
#include "dat/error.hpp"
#include "run/interrupt.hpp"
#include "rebake/replaced_release.hpp"

namespace pak::tools {
namespace {

constexpr std::string_view PREVIOUS_CATALOG_DIRECTORY = "manifest.previous";

// The descriptors and names the switch uses, all opened before it.
struct SwitchPlan {
    int root = -1;
    int temporary = -1;
    std::string manifest_name;  // manifest.json's temporary name
    bool exchange = true;       // the file system swaps two names in one step
    bool boot_pack_last = false;  // the served boot pack disagrees with its manifest
};

ToolError manifest_error(const OutputDirectory& output, const IoError& error) {
    return ToolError::write_failed(output.layout().manifest(), error);
}

ToolResult<void> stage_manifest(const OutputDirectory& output, SwitchPlan& plan,
                                const ManifestTextWriter& write_manifest) {
    plan.manifest_name = output.temporary_name(MANIFEST_FILE);
    const auto staged = [&]() -> IoResult {
        PAK_TRY_ASSIGN(plan.temporary, output.temporary());
        PAK_TRY_ASSIGN(UniqueFd file, create_file_at(plan.temporary, plan.manifest_name));
        PAK_TRY(write_manifest(file.get()));
        return file.close();
    }();
    if (!staged) return std::unexpected(manifest_error(output, staged.error()));
    return {};
}

// A directory at manifest.json would fail its rename, after the boot pack's:
// found here instead.
ToolResult<void> check_manifest_name(const OutputDirectory& output, SwitchPlan& plan) {
    const auto checked = [&]() -> IoResult {
        PAK_TRY_ASSIGN(plan.root, output.root(false));
        PAK_TRY_ASSIGN(const EntryStatus status, status_at(plan.root, MANIFEST_FILE));
        if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
        return {};
    }();
    if (!checked) return std::unexpected(manifest_error(output, checked.error()));
    return {};
}

// Whether this file system swaps two names in one step: two empty files of
// the temporary directory are swapped once. Where it cannot, the catalog
// directory is switched by two renames, with a moment without manifest/
// between them that a client sees as missing catalogs.
std::expected<bool, IoError> exchange_supported(int temporary) {
    constexpr std::string_view FIRST = "exchange-probe.a";
    constexpr std::string_view SECOND = "exchange-probe.b";
    PAK_TRY(write_file_at(temporary, FIRST, std::span<const std::uint8_t>{}));
    PAK_TRY(write_file_at(temporary, SECOND, std::span<const std::uint8_t>{}));
    auto exchanged = exchange_at(temporary, FIRST, temporary, SECOND);
    (void)remove_file_at(temporary, FIRST);
    (void)remove_file_at(temporary, SECOND);
    if (exchanged) return true;
    if (exchanged.error().is_os(EINVAL) || exchanged.error().is_os(ENOSYS) ||
        exchanged.error().is_os(EOPNOTSUPP)) {
        return false;
    }
    return std::unexpected(exchanged.error());
}

ToolResult<void> sync_output(const OutputDirectory& output, int root) {
    if (auto synced = sync_file_system(root); !synced) {
        return std::unexpected(ToolError::io("sync output dir", output.layout().root(), synced.error()));
    }
    return {};
}

IoResult switch_catalog_directory(const SwitchPlan& plan) {
    if (plan.exchange) return exchange_at(plan.temporary, STAGED_CATALOG_DIRECTORY, plan.root, CATALOG_DIRECTORY);
    PAK_TRY(rename_at(plan.root, CATALOG_DIRECTORY, plan.temporary, PREVIOUS_CATALOG_DIRECTORY));
    return rename_at(plan.temporary, STAGED_CATALOG_DIRECTORY, plan.root, CATALOG_DIRECTORY);
}

ToolResult<void> rename_boot_pack(const OutputDirectory& output, const SwitchPlan& plan, const StagedRelease& staged) {
    if (staged.boot_pack.keeps_served()) return {};
    if (auto renamed = rename_at(plan.temporary, staged.boot_pack.temporary_name, plan.root, BOOT_PACK_FILE);
        !renamed) {
        return std::unexpected(
            ToolError::tma_write(output.layout().boot_pack(), dat::DatError::io(renamed.error()).display()));
    }
    return {};
}

ToolResult<void> rename_catalogs_and_manifest(const OutputDirectory& output, const SwitchPlan& plan,
                                              const StagedRelease& staged) {
    if (staged.catalogs) {
        const auto switched = switch_catalog_directory(plan);
        output.catalogs_switched();
        if (!switched) {
            return std::unexpected(ToolError::io("switch manifest dir", output.layout().catalogs(), switched.error()));
        }
    }
    if (auto renamed = rename_at(plan.temporary, plan.manifest_name, plan.root, MANIFEST_FILE); !renamed) {
        return std::unexpected(manifest_error(output, renamed.error()));
    }
    return {};
}

// The switch itself: renames only. A client accepts a set whose boot pack
// is the one its manifest describes, so every step but the last keeps the
// two disagreeing: from an agreeing pair the boot pack goes first and the
// manifest last; from a pair a stopped switch left disagreeing, the boot
// pack goes last, for renaming it first could make the old manifest agree
// again with catalogs already switched. The first rename fails before
// anything changed; the others cannot fail where it did not, short of the
// disk going away.
ToolResult<void> rename_into_place(const OutputDirectory& output, const SwitchPlan& plan,
                                   const StagedRelease& staged) {
    if (plan.boot_pack_last) {
        PAK_TRY(rename_catalogs_and_manifest(output, plan, staged));
        return rename_boot_pack(output, plan, staged);
    }
    PAK_TRY(rename_boot_pack(output, plan, staged));
    return rename_catalogs_and_manifest(output, plan, staged);
}

// The previous release's catalogs, now in the temporary directory; what
// cannot be removed here goes with the temporary directory at the end of the run.
void remove_previous_catalogs(const SwitchPlan& plan) {
    const std::string_view name = plan.exchange ? STAGED_CATALOG_DIRECTORY : PREVIOUS_CATALOG_DIRECTORY;
    auto previous = open_directory_beneath(plan.temporary, name, true);
    if (!previous) return;
    if (auto served = open_directory_beneath(plan.root, CATALOG_DIRECTORY)) {
        carry_directories_over(previous->get(), served->get());
    }
    if (remove_directory_contents(previous->get())) (void)remove_directory_at(plan.temporary, name);
}

}  // namespace

ToolResult<void> switch_release(const OutputDirectory& output, const StagedRelease& staged,
                                const ManifestTextWriter& write_manifest) {
    SwitchPlan plan;
    PAK_TRY(stage_manifest(output, plan, write_manifest));
    PAK_TRY(check_manifest_name(output, plan));
    if (staged.catalogs) {
        auto supported = exchange_supported(plan.temporary);
        if (!supported) {
            return std::unexpected(ToolError::io("switch manifest dir", output.layout().catalogs(), supported.error()));
        }
        plan.exchange = *supported;
    }
    plan.boot_pack_last = served_boot_pack_disagrees(plan.root);
    // The last safe point: from here on the run finishes.
    PAK_TRY(stop_if_interrupted());
    if (staged.durable) PAK_TRY(sync_output(output, plan.root));

    PAK_TRY(rename_into_place(output, plan, staged));

    if (staged.links != nullptr) PAK_TRY(staged.links->publish());
    if (staged.catalogs) remove_previous_catalogs(plan);
    if (staged.durable) PAK_TRY(sync_output(output, plan.root));
    return {};
}

ToolResult<void> switch_catalogs(const OutputDirectory& output) {
    auto switched = [&]() -> IoResult {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY_ASSIGN(const int temporary, output.temporary());
        PAK_TRY(exchange_at(temporary, STAGED_CATALOG_DIRECTORY, root, CATALOG_DIRECTORY));
        output.catalogs_switched();
        SwitchPlan plan{root, temporary, {}, true};
        remove_previous_catalogs(plan);
        return {};
    }();
    if (!switched) return std::unexpected(ToolError::io("switch manifest dir", output.layout().catalogs(), switched.error()));
    return {};
}

}  // namespace pak::tools

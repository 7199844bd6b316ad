#include "output/symlinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "common/quoted.hpp"
#include "common/file_io.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"
#include "run/threads.hpp"
#include "run/progress.hpp"

namespace pak::tools {

// One namespace's link directory, open for creating links in it.
struct LinkDirectory {
    std::string_view label;  // the catalog map's key
    std::filesystem::path path;
    MadeDirectory directory;
    const std::vector<manifest::CatalogEntry>* entries;
};

namespace {

// A link's name and target with their terminators, for the system calls.
using LinkName = std::array<char, manifest::LINK_NAME_LENGTH + 1>;
using LinkTarget = std::array<char, manifest::LINK_TARGET_LENGTH + 1>;

void format_link_name(std::uint32_t file_id, LinkName& name) {
    manifest::link_name(file_id, std::span(name).first<manifest::LINK_NAME_LENGTH>());
    name.back() = '\0';
}

void format_link_target(const manifest::Digest16& digest, LinkTarget& target) {
    manifest::link_target(digest, std::span(target).first<manifest::LINK_TARGET_LENGTH>());
    target.back() = '\0';
}

std::string staged_name_of(const char* name) { return manifest::staged_link_name(name); }

// Makes the link under its staged name beside `name`, which the previous
// release may still serve: a leftover of a stopped run at the staged name goes first.
IoResult make_staged_link(int directory, const std::string& staged_name, const char* target) {
    auto made = make_link_at(target, directory, staged_name);
    if (made || !made.error().is_os(EEXIST)) return made;
    PAK_TRY(remove_file_at(directory, staged_name));
    return make_link_at(target, directory, staged_name);
}

// A name this tool stages links under: the prefix and a link's name.
bool is_staged_link_name(std::string_view name) {
    using manifest::STAGED_LINK_PREFIX;
    return name.starts_with(STAGED_LINK_PREFIX) && manifest::parse_link_name(name.substr(STAGED_LINK_PREFIX.size()));
}

// Removes the staged links an earlier run left in the link directory open
// at `directory`: a run stopped before it renamed them leaves them, and
// where the link beside one already reads right nothing stages over it
// again. Only links under staged names go, each removed as itself; they
// are removed as the listing meets them, so a directory of any size costs
// no memory.
ToolResult<void> remove_leftover_staged_links(const LinkDirectory& directory) {
    const int fd = directory.directory.fd.get();
    std::optional<ToolError> failure;
    const auto remove = [&](std::string_view name) {
        auto removed = remove_file_at(fd, name);
        if (!removed && !removed.error().is_os(ENOENT) && !failure) {
            failure = ToolError::io("remove staged symlink", directory.path / name, removed.error());
        }
    };
    auto listed = visit_directory_at(fd, [&](std::string_view name, std::optional<EntryStatus::Kind> kind) {
        if (failure || !is_staged_link_name(name)) return;
        if (!kind) {
            const auto status = status_at(fd, name);
            if (status) kind = status->kind;
        }
        if (kind == EntryStatus::Kind::Link) remove(name);
    });
    if (!listed) return std::unexpected(ToolError::io("list symlink ns dir", directory.path, listed.error()));
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// In a directory this run made, nothing stands in the way: one call per
// link. Elsewhere the link is read first, and one that already reads right
// is kept; a missing one is made in place, as no catalog the clients hold
// names it yet. Anything else at the name (a link to other content, a
// file) is what the previous release serves: the new link is staged beside
// it, to replace it after the switch. True when staged.
std::expected<bool, IoError> store_link(int directory, bool fresh_directory, const char* name, const char* target) {
    if (fresh_directory) {
        auto made = make_link_at(target, directory, name);
        if (made) return false;
        if (!made.error().is_os(EEXIST)) return std::unexpected(made.error());
    } else {
        auto reads = link_reads_at(directory, name, target);
        if (reads && *reads) return false;
        if (!reads && reads.error().is_os(ENOENT)) {
            auto made = make_link_at(target, directory, name);
            if (made) return false;
            if (!made.error().is_os(EEXIST)) return std::unexpected(made.error());
        } else if (!reads) {
            return std::unexpected(reads.error());
        }
    }
    PAK_TRY_ASSIGN(const EntryStatus status, status_at(directory, name));
    // A directory cannot be replaced by a link; reported as creating the link over it would.
    if (status.kind == EntryStatus::Kind::Directory) return std::unexpected(IoError::from_errno(EEXIST));
    PAK_TRY(make_staged_link(directory, staged_name_of(name), target));
    return true;
}

ToolError link_error(const LinkDirectory& directory, const char* name, const char* target, const IoError& error) {
    return ToolError::validation(fmt::format("symlink {} -> {}: {}", quote_path((directory.path / name).native()),
                                             target, error.display()));
}

ToolResult<void> write_link(const LinkDirectory& directory, const manifest::CatalogEntry& entry,
                            StagedLinks& staged) {
    LinkName name;
    LinkTarget target;
    format_link_name(entry.file_id, name);
    format_link_target(entry.digest, target);
    auto stored = store_link(directory.directory.fd.get(), directory.directory.created, name.data(), target.data());
    if (!stored) return std::unexpected(link_error(directory, name.data(), target.data(), stored.error()));
    if (*stored) staged.add(directory, entry.file_id);
    progress::advance(1, 0);
    return {};
}

// How the links are shared between the threads. Creating names in one
// directory is serialised by the kernel, so a directory this run made is
// filled by one thread alone: a second would only wait for it, spinning on
// the directory's lock. Checking existing links is lookups, which run side by
// side, so a directory that was there is handed out in short runs. The
// lanes of the largest directory go out first: its chain of creates is the
// longest, and the smaller ones fill the other threads beside it.
std::vector<Lane> link_lanes(const std::vector<std::unique_ptr<LinkDirectory>>& directories) {
    constexpr std::size_t CHECKED_PER_LANE = 256;
    struct DirectoryLanes {
        std::size_t size;
        std::vector<Lane> lanes;
    };
    std::vector<DirectoryLanes> by_directory;
    std::size_t begin = 0;
    for (const auto& directory : directories) {
        const std::size_t end = begin + directory->entries->size();
        const std::size_t step = directory->directory.created ? end - begin : CHECKED_PER_LANE;
        DirectoryLanes& lanes = by_directory.emplace_back(DirectoryLanes{end - begin, {}});
        for (std::size_t lane = begin; lane < end; lane += step) lanes.lanes.push_back({lane, std::min(end, lane + step)});
        begin = end;
    }
    std::stable_sort(by_directory.begin(), by_directory.end(),
                     [](const DirectoryLanes& a, const DirectoryLanes& b) { return a.size > b.size; });
    std::vector<Lane> lanes;
    for (const DirectoryLanes& directory : by_directory) lanes.insert(lanes.end(), directory.lanes.begin(), directory.lanes.end());
    return lanes;
}

}  // namespace

StagedLinks::StagedLinks() = default;
StagedLinks::StagedLinks(StagedLinks&& other) noexcept
    : directories_(std::move(other.directories_)), staged_(std::move(other.staged_)) {
    other.staged_.clear();
}

StagedLinks::~StagedLinks() {
    // A run that ends before the switch takes its staged links away again.
    for (const Staged& link : staged_) {
        LinkName name;
        format_link_name(link.file_id, name);
        (void)remove_file_at(link.directory->directory.fd.get(), staged_name_of(name.data()));
    }
}

void StagedLinks::add(const LinkDirectory& directory, std::uint32_t file_id) {
    const std::lock_guard lock(mutex_);
    staged_.push_back(Staged{&directory, file_id});
}

ToolResult<void> StagedLinks::publish() {
    std::vector<Staged> staged = std::move(staged_);
    staged_.clear();
    for (std::size_t index = 0; index < staged.size(); ++index) {
        LinkName name;
        format_link_name(staged[index].file_id, name);
        const LinkDirectory& directory = *staged[index].directory;
        auto renamed = rename_at(directory.directory.fd.get(), staged_name_of(name.data()),
                                 directory.directory.fd.get(), name.data());
        if (!renamed) {
            // The rest stay staged for the next bake to finish, as after a stop.
            return std::unexpected(ToolError::io("rename symlink", directory.path / name.data(), renamed.error()));
        }
    }
    return {};
}

std::uint64_t link_count(const CatalogMap& catalogs) {
    std::uint64_t count = 0;
    for (const auto& [label, entries] : catalogs) count += entries.size();
    return count;
}

ToolResult<StagedLinks> stage_convention_symlinks(const CatalogMap& catalogs, const OutputDirectory& output,
                                                  unsigned threads, const StoredShardFiles* stored) {
    // The directories first, in map order; one that cannot be made is
    // reported after the links of the namespaces before it.
    StagedLinks staged;
    auto& directories = staged.directories_;
    std::optional<ToolError> directory_failure;
    for (const auto& [label, entries] : catalogs) {
        auto path = output.layout().link_directory(label);
        auto opened = [&]() -> std::expected<MadeDirectory, IoError> {
            PAK_TRY_ASSIGN(const int root, output.root(true));
            return make_directories_beneath(root, manifest::link_directory(label));
        }();
        if (!opened) {
            directory_failure = ToolError::io("create symlink ns dir", path, opened.error());
            break;
        }
        directories.push_back(std::make_unique<LinkDirectory>(LinkDirectory{label, std::move(path), std::move(*opened), &entries}));
        // Before this run stages any link of its own there.
        if (!directories.back()->directory.created) PAK_TRY(remove_leftover_staged_links(*directories.back()));
    }

    // Link i is entry i - starts[d] of the directory d whose links begin at or before it.
    std::vector<std::size_t> starts;
    std::size_t link_total = 0;
    for (const auto& directory : directories) {
        starts.push_back(link_total);
        link_total += directory->entries->size();
    }
    const std::vector<Lane> lanes = link_lanes(directories);
    auto linked = run_lanes_in_order(
        lanes.size(), [&](std::size_t lane) { return lanes[lane]; },
        [&](std::size_t i) -> ToolResult<void> {
            const auto d = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
            const LinkDirectory& directory = *directories[d];
            const manifest::CatalogEntry& entry = (*directory.entries)[i - starts[d]];
            if (stored != nullptr && !stored->wait_for(directory.label, entry.file_id)) {
                return std::unexpected(ToolError::interrupted());
            }
            return write_link(directory, entry, staged);
        },
        threads);
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (directory_failure) return std::unexpected(std::move(*directory_failure));
    return staged;
}

}  // namespace pak::tools

#include "symlinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "common/quoted.hpp"
#include "common/file_io.hpp"
#include "common/try.hpp"
#include "manifest/v2.hpp"
#include "naming.hpp"
#include "parallel.hpp"

namespace pak::tools {
namespace {

// "0x" + 8 digits + ".bin" and its terminator.
using LinkName = std::array<char, 15>;
// "../" + 2 digits + "/" + 32 digits + ".bin" and its terminator.
using LinkTarget = std::array<char, 43>;

void format_link_name(std::uint32_t file_id, LinkName& name) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    name[0] = '0';
    name[1] = 'x';
    for (int index = 0; index < 8; ++index) name[2 + index] = DIGITS[(file_id >> (28 - 4 * index)) & 0x0F];
    std::copy_n(".bin", 5, name.begin() + 10);
}

void format_link_target(const manifest::Digest16& digest, LinkTarget& target) {
    std::copy_n("../", 3, target.begin());
    hex_encode_16_into(digest, std::span<char, 32>(target.data() + 6, 32));
    target[3] = target[6];
    target[4] = target[7];
    target[5] = '/';
    std::copy_n(".bin", 5, target.begin() + 38);
}

// Trying the link first and clearing the way only when something stands
// there gives the same outcome as removing first, with one call per link on
// a fresh output directory. A directory cannot be removed, so the second try
// then fails with "File exists", as a remove-first order would.
int make_link(int directory, const char* name, const char* target) {
    if (::symlinkat(target, directory, name) == 0) return 0;
    if (errno != EEXIST) return errno;
    ::unlinkat(directory, name, 0);
    return ::symlinkat(target, directory, name) == 0 ? 0 : errno;
}

std::expected<UniqueFd, IoError> open_link_directory(const std::filesystem::path& directory) {
    PAK_TRY(pak::create_directories(directory));
    return open_directory(directory);
}

// One namespace's link directory, open for creating links in it.
struct LinkDirectory {
    std::filesystem::path path;
    UniqueFd fd;
    const std::vector<manifest::CatalogEntry>* entries;
};

ToolResult<void> write_link(const LinkDirectory& directory, const manifest::CatalogEntry& entry) {
    LinkName name;
    LinkTarget target;
    format_link_name(entry.file_id, name);
    format_link_target(entry.digest, target);
    if (const int error = make_link(directory.fd.get(), name.data(), target.data()); error != 0) {
        return std::unexpected(ToolError::validation(
            fmt::format("symlink {} -> {}: {}", quote_path((directory.path / name.data()).native()), target.data(),
                        IoError::from_errno(error).display())));
    }
    return {};
}

}  // namespace

ToolResult<void> write_convention_symlinks(const CatalogMap& catalogs, const OutputLayout& layout) {
    // The directories first, in map order; one that cannot be made is
    // reported after the links of the namespaces before it.
    std::vector<LinkDirectory> directories;
    std::optional<ToolError> directory_failure;
    for (const auto& [label, entries] : catalogs) {
        auto path = layout.link_directory(manifest::namespace_slug(label));
        auto opened = open_link_directory(path);
        if (!opened) {
            directory_failure = ToolError::io("create symlink ns dir", path, opened.error());
            break;
        }
        directories.push_back(LinkDirectory{std::move(path), std::move(*opened), &entries});
    }

    std::vector<std::pair<const LinkDirectory*, const manifest::CatalogEntry*>> links;
    for (const auto& directory : directories) {
        for (const auto& entry : *directory.entries) links.emplace_back(&directory, &entry);
    }
    auto linked = run_in_order(links.size(), [&](std::size_t i) { return write_link(*links[i].first, *links[i].second); });
    if (!linked) return linked;
    if (directory_failure) return std::unexpected(std::move(*directory_failure));
    return {};
}

}  // namespace pak::tools

#pragma once

// What a bake left in an output directory, for comparing two of them and
// for checking what a client would read from one.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "manifest/digest.hpp"
#include "run_binary.hpp"

namespace pak::tools::testing {

// Every entry below `root` by relative path: "file:" + bytes, "link:" +
// target, or "dir". A link is filed under its own name, never its target's.
// The re-bake state is left out: it holds the stat data of the inputs as a
// run saw them, which two runs see differently.
inline std::map<std::string, std::string> output_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // By name alone: fs::relative resolves links on the way.
        const auto relative = it->path().lexically_relative(root).string();
        if (relative == ".pak-slice-state") continue;
        if (it->is_symlink()) {
            tree[relative] = "link:" + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            tree[relative] = "dir";
        } else {
            tree[relative] = "file:" + slurp(it->path());
        }
    }
    return tree;
}

inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// Where a bake of `schema` keeps the shard file of `digest`.
inline std::filesystem::path shard_file_path(const std::filesystem::path& root, std::uint32_t schema,
                                             const manifest::Digest32& digest) {
    const std::string hex = manifest::to_hex(digest);
    if (schema == 1) return root / "shards" / (hex + ".bin");
    return root / "shards" / hex.substr(0, 2) / (hex.substr(0, 32) + ".bin");
}

}  // namespace pak::tools::testing

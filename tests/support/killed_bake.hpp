#pragma once

// What the kill tests share: a world that changes between two variants, and
// a bake started without waiting for it, for a kill to stop at some moment.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dat_testing/builders.hpp"
#include "run_binary.hpp"

namespace pak::tools::testing {

// An archive of a few thousand entries in three namespaces; `variant` 1
// changes a quarter of the contents of variant 0 and some of its ids.
inline std::filesystem::path write_changing_world(const std::filesystem::path& path, std::uint32_t variant) {
    std::vector<dat::testing::TmaFileSpec> files;
    const std::vector<std::string> labels = {"eor/cell", "eor/portal", "tessmarrow/core"};
    for (std::uint32_t index = 0; index < 1500; ++index) {
        const std::uint32_t seed = index % 4 == 0 ? index + 100000 * variant : index;
        const std::uint32_t id = 0x0E000002 + index / 3 + (index % 7 == 0 ? variant : 0) * 0x1000;
        files.push_back({labels[index % 3], id, dat::testing::pattern_bytes(100 + (index * 37) % 1500, seed)});
    }
    (void)dat::testing::write_tma(path, files).value();
    return path;
}

// Starts a bake without waiting for it; what it prints goes nowhere.
inline pid_t start_bake(const std::vector<std::string>& args) {
    const std::string binary = pak_slice_binary();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    return child;
}

}  // namespace pak::tools::testing

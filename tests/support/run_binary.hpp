#pragma once

// Runs a built binary (pak-slice, pak-cdn) as a user would and captures what it prints.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dat_testing/builders.hpp"
#include "dat_testing/limited_child.hpp"

namespace pak::tools::testing {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_resident_kib = 0;  // the child's largest resident set
};

inline std::string pak_slice_binary() {
    if (const char* path = std::getenv("PAK_SLICE_BIN")) return path;
#ifdef PAK_SLICE_DEFAULT_BIN
    return PAK_SLICE_DEFAULT_BIN;
#else
    return "pak-slice";
#endif
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `binary` with `args` (raw bytes, no shell) in `directory`, killed if
// it outlives the test time limit. `prepare` runs in the child just before
// the binary starts: to limit it, or to point its output elsewhere. `limit`
// is for what may take longer on a loaded machine, such as starting a cluster.
inline RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                            const std::filesystem::path& directory = std::filesystem::current_path(),
                            const std::function<void()>& prepare = {},
                            std::chrono::seconds limit = dat::testing::CHILD_TIME_LIMIT) {
    const auto out_path = std::filesystem::temp_directory_path() / ("pak_out_" + std::to_string(getpid()));
    const auto err_path = std::filesystem::temp_directory_path() / ("pak_err_" + std::to_string(getpid()));
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (prepare) prepare();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int wait_status = 0;
    rusage usage{};
    dat::testing::wait_limited(child, wait_status, usage, limit);
    RunResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    result.peak_resident_kib = usage.ru_maxrss;
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

// Runs the pak-slice binary with `args` in `directory`.
inline RunResult run_pak_slice(const std::vector<std::string>& args,
                               const std::filesystem::path& directory = std::filesystem::current_path(),
                               const std::function<void()>& prepare = {}) {
    return run_binary(pak_slice_binary(), args, directory, prepare);
}

using TempDir = dat::testing::TempDir;

}  // namespace pak::tools::testing

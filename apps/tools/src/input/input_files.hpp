// The input files of a run: the archive and the DAT files laid over it.
#pragma once

#include <filesystem>
#include <optional>

#include "run/threads.hpp"

namespace pak::tools {

// As the command line names them (--input, --eor-portal, --eor-cell,
// --eor-local). Paths are file names, not text: any bytes but an empty value.
struct InputFiles {
    std::optional<std::filesystem::path> input;
    std::optional<std::filesystem::path> eor_portal;
    std::optional<std::filesystem::path> eor_cell;
    std::optional<std::filesystem::path> eor_local;
    // Threads reading them side by side (--jobs).
    unsigned reader_threads = READER_THREADS;
};

}  // namespace pak::tools

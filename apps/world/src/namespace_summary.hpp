#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/byte_writer.hpp"

namespace pak::world {

// What one writer step put into one output file.
struct NamespaceSummary {
    std::string label;  // the namespace the file is read into
    std::filesystem::path path;
    std::uint64_t files = 0;
    std::uint64_t content_bytes = 0;  // the files' bytes as a reader returns them
    std::uint64_t lrs_files = 0;
    std::uint64_t empty_files = 0;
    std::uint64_t file_length = 0;  // the output file's size on disk

    void count(const Bytes& bytes, bool lrs_compressed) {
        ++files;
        content_bytes += bytes.size();
        lrs_files += lrs_compressed ? 1 : 0;
        empty_files += bytes.empty() ? 1 : 0;
    }
};

}  // namespace pak::world

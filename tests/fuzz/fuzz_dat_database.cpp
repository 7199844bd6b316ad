// A whole DAT file: open (header and directory tree), then every directory
// entry fetched with get_file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dat/database.hpp"

namespace {

// The database reads a path, so the input goes into one anonymous in-memory
// file, rewritten for every input and opened through /proc.
int input_file() {
    static const int descriptor = [] {
        const int created = ::memfd_create("fuzz_dat_database", MFD_CLOEXEC);
        if (created < 0) std::abort();
        return created;
    }();
    return descriptor;
}

void store(int descriptor, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(descriptor, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        if (count <= 0) std::abort();
        written += static_cast<std::size_t>(count);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int descriptor = input_file();
    store(descriptor, data, size);
    auto database = pak::dat::DatDatabase::create("/proc/self/fd/" + std::to_string(descriptor));
    if (!database) {
        (void)database.error().display();
        return 0;
    }
    for (const auto& [file_id, entry] : database->directory()) {
        auto bytes = database->get_file(file_id);
        if (!bytes) {
            (void)bytes.error().display();
            continue;
        }
        // Stored bytes come back whole; only LRS output may differ in length.
        if (!entry.is_compressed() && bytes->size() != entry.size) __builtin_trap();
    }
    return 0;
}

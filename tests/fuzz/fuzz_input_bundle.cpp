// The bundle assembly over one archive (an input starting with the TMA magic)
// or one cell DAT file (any other input), held to a small memory budget:
// whatever the input, the reading ends in a bundle or an error, and a bundle
// never holds more than the budget, nor other than what the budget counts.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/bundle.hpp"
#include "input/memory_budget.hpp"

namespace {

// Small enough that the seeds cross it with a few kilobytes of input.
constexpr std::uint64_t BUDGET = 256 * 1024;

// The readers take a path, so the input goes into one anonymous in-memory
// file, rewritten for every input and opened through /proc.
std::string input_path(const std::uint8_t* data, std::size_t size) {
    static const int descriptor = ::memfd_create("fuzz_input_bundle", MFD_CLOEXEC);
    if (descriptor < 0 || ::ftruncate(descriptor, 0) != 0) std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t count = ::pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        if (count <= 0) std::abort();
        written += static_cast<std::size_t>(count);
    }
    return "/proc/self/fd/" + std::to_string(descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pak::tools::InputFiles options;
    const bool archive = size >= 4 && std::memcmp(data, "TMA", 4) == 0;
    (archive ? options.input : options.eor_cell) = input_path(data, size);
    pak::tools::MemoryBudget budget(BUDGET);
    const auto bundle = pak::tools::read_input_bundle(options, budget);
    if (!bundle) {
        (void)bundle.error().debug();
        return 0;
    }
    std::uint64_t total = 0;
    for (const auto& [key, bytes] : bundle->entries) total += bytes.size();
    if (total > BUDGET || total != budget.held()) __builtin_trap();
    return 0;
}

// pak-slice: slices an asset bundle into content-addressed shards, a manifest
// and a boot pack.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

#include "bake.hpp"
#include "common/io_error.hpp"
#include "common/quoted.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "release_step.hpp"

namespace {

using namespace pak::tools;

// Written without allocating: the allocation that failed may have been the last one possible.
constexpr const char* OUT_OF_MEMORY_LINE =
    "Error: Validation(\"out of memory: the run needs more memory than this process may use\")\n";

// Writes to standard output and flushes at once, so that a write error (a
// full device, a closed pipe) shows here instead of being lost at exit.
std::optional<pak::IoError> print_to_stdout(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return std::nullopt;
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return pak::IoError::from_errno(code);
}

int fail(const ToolError& error) {
    std::fputs(fmt::format("Error: {}\n", error.debug()).c_str(), stderr);
    return 1;
}

int run(PakSliceOptions options) {
    // Before anything is printed or written: a key that cannot be opened costs no bake.
    if (auto opened = open_signing_key(options); !opened) return fail(opened.error());

    // A run whose lines cannot be printed still completes its output directory;
    // the write error is reported once it is done.
    std::optional<pak::IoError> output_error =
        print_to_stdout(fmt::format("pak-slice: starting (manifest v{})...\n", options.manifest_version));

    const auto result = [&] {
        // Cleared before any other line, also when an exception passes.
        const progress::Line line;
        return shard_bundle_dispatch(options);
    }();
    if (!result) return fail(result.error());
    const auto manifest_path = OutputLayout(options.output).manifest();
    const auto summary_error = print_to_stdout(
        fmt::format("pak-slice: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at {}\n",
                    schema_of(*result), shard_count_of(*result), boot_cover_count_of(*result),
                    pak::quote_path(manifest_path.native())));
    if (!output_error) output_error = summary_error;
    if (output_error) {
        return fail(ToolError::validation(fmt::format("write standard output: {}", output_error->display())));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Errors are values everywhere below; what still arrives here as an
    // exception (an allocation the system refused, above all) ends the run
    // with one error line rather than an abort.
    try {
        init_logging();
        const CommandLine command_line = parse_command_line(argc, argv);
        if (const int* status = std::get_if<int>(&command_line)) return *status;
        return run(std::get<PakSliceOptions>(command_line));
    } catch (const std::bad_alloc&) {
        std::fputs(OUT_OF_MEMORY_LINE, stderr);
    } catch (const std::exception& error) {
        std::fputs(fmt::format("Error: {}\n", ToolError::validation(error.what()).debug()).c_str(), stderr);
    }
    return 1;
}

// pak-slice: slices an asset bundle into content-addressed shards, a manifest
// and a boot pack.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "bake.hpp"
#include "common/io_error.hpp"
#include "run/interrupt.hpp"
#include "common/quoted.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "run/progress.hpp"
#include "release/signing.hpp"
#include "rebake/replaced_release.hpp"
#include "manifest/layout.hpp"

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

// One line for a run that SIGINT or SIGTERM stopped at a safe point, and
// the shell's status for the signal.
int stopped_by_signal(const PakSliceOptions& options) {
    const int signal_number = interrupt_signal();
    std::error_code ignored;
    const bool served = std::filesystem::is_regular_file(
        std::filesystem::symlink_status(OutputLayout(options.output).manifest(), ignored));
    std::fputs(fmt::format("pak-slice: interrupted by {} before the switch: {}\n",
                           signal_number == SIGTERM ? "SIGTERM" : "SIGINT",
                           served ? "the previous release is still served" : "no release is served yet")
                   .c_str(),
               stderr);
    return 128 + (signal_number == SIGTERM ? SIGTERM : SIGINT);
}

int fail(const ToolError& error) {
    std::fputs(fmt::format("Error: {}\n", error.debug()).c_str(), stderr);
    return 1;
}

// The --json report: what a release engineer gates a release on.
std::string json_report(const BakeOutput& output, const std::filesystem::path& manifest_path, bool makes_links) {
    const bake_tally::Totals tally = bake_tally::totals();
    nlohmann::ordered_json document;
    std::uint64_t entries = 0;
    auto namespaces = nlohmann::ordered_json::object();
    for (const auto& [label, totals] : namespaces_of(output)) {
        entries += totals.entries;
        namespaces[label] = {{"entries", totals.entries}, {"bytes", totals.bytes}};
    }
    document["manifest_version"] = schema_of(output);
    document["manifest"] = manifest_path.string();
    document["entries"] = entries;
    // Every distinct content's shard file was either written or kept.
    document["distinct_contents"] = tally.shards_written + tally.shards_reused;
    document["shard_files_written"] = tally.shards_written;
    document["shard_files_reused"] = tally.shards_reused;
    document["bytes_written"] = tally.bytes_written;
    document["boot_covers"] = boot_cover_count_of(output);
    document["links"] = schema_of(output) == 2 && makes_links ? entries : 0;
    document["namespaces"] = std::move(namespaces);
    auto phases = nlohmann::ordered_json::object();
    for (const auto& [name, milliseconds] : tally.phase_milliseconds) phases[name] = milliseconds;
    document["phase_milliseconds"] = std::move(phases);
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int run(PakSliceOptions options) {
    // Before anything is printed or written: a key that cannot be opened costs no bake.
    if (auto opened = open_signing_key(options); !opened) return fail(opened.error());

    // A run whose lines cannot be printed still completes its output directory;
    // the write error is reported once it is done.
    std::optional<pak::IoError> output_error;
    if (!options.json) {
        output_error = print_to_stdout(fmt::format("pak-slice: starting (manifest v{})...\n", options.manifest_version));
    }
    bake_tally::count_everything(options.json);

    const auto result = [&] {
        // Cleared before any other line, also when an exception passes.
        const progress::Line line;
        return shard_bundle_dispatch(options);
    }();
    if (!result && result.error().kind() == ToolError::Kind::Interrupted) return stopped_by_signal(options);
    if (!result) return fail(result.error());
    // Set only where the bake changed the directory over a release it could read.
    const auto& replaced = std::visit([](const auto& output) -> const auto& { return output.replaced; }, *result);
    if (replaced) {
        if (const auto warning = dropped_release_warning(*replaced, namespaces_of(*result))) {
            std::fputs(fmt::format("{}\n", *warning).c_str(), stderr);
        }
    }
    // A channel's bake reports the channel's root.
    const auto manifest_path = options.channel.empty() ? OutputLayout(options.output).manifest()
                                                       : options.output / pak::manifest::channel_root_path(options.channel);
    const auto summary_error = print_to_stdout(
        options.json
            ? json_report(*result, manifest_path, options.channel.empty())
            : fmt::format("pak-slice: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at {}\n",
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
        install_interrupt_handlers();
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

// pak-world: writes a synthetic game install (portal, cell and local DAT
// files and a core archive) for demos, tests and benchmarks.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "world.hpp"

namespace {

constexpr double MAX_SCALE = 3.0;  // the cell file stays under the format's 4 GiB

// Decimal megabytes of 1e6 bytes, not MiB.
double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Prints one line for each summary and then the totals. The total size adds up content bytes, not
// lengths on disk, so it can differ from the combined size of the output files.
void print_summary(const std::vector<pak::world::NamespaceSummary>& summaries, double seconds) {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& summary : summaries) {
        fmt::print("  {:<16} {:<26} {:>8} files {:>9.1f} MB", summary.label, summary.path.filename().string(),
                   summary.files, megabytes(summary.content_bytes));
        // A length of zero means that the writer recorded none, so the column is left out.
        if (summary.file_length > 0) fmt::print(", file {:.1f} MB", megabytes(summary.file_length));
        fmt::print(" ({} LRS, {} empty)\n", summary.lrs_files, summary.empty_files);
        files += summary.files;
        bytes += summary.content_bytes;
    }
    fmt::print("pak-world: {} files, {:.1f} MB of content in {:.1f} s\n", files, megabytes(bytes), seconds);
}

}  // namespace

int main(int argc, char** argv) {
    pak::world::WorldOptions options;
    CLI::App app{"Write a synthetic world: client_portal.dat, client_cell_1.dat, client_local_English.dat and core.tma",
                 "pak-world"};
    app.add_option("--seed", options.seed, "Seed of the world; the same seed and scale give the same bytes")
        ->default_val(1);
    app.add_option("--scale", options.scale, "Size relative to a retail install (1.0: about 1.6 GB)")
        ->default_val(0.01)
        ->check(CLI::Range(1e-6, MAX_SCALE));
    app.add_option("--patch-local", options.patched_local_files,
                   "Give this many local DAT files, spread over the file, one byte more: the world after a patch")
        ->default_val(0);
    app.add_option("--output", options.output, "Directory to write the four files into")->required();
    app.set_version_flag("-V,--version", fmt::format("pak-world {}", PAK_VERSION), "Print version");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        fmt::print(stderr, "pak-world: {}\n", error.what());
        return 2;
    }

    fmt::print("pak-world: seed {}, scale {} -> {}\n", options.seed, options.scale, options.output.string());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto summaries = pak::world::generate_world(options);
    if (!summaries) {
        fmt::print(stderr, "pak-world: {}\n", summaries.error().display());
        return 1;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    print_summary(*summaries, elapsed.count());
    return 0;
}

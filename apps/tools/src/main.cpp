// pak-slice: slices an asset bundle into content-addressed shards, a manifest
// and a boot pack.
#include <cstdio>
#include <fmt/format.h>
#include <variant>

#include "bake.hpp"
#include "common/quoted.hpp"
#include "logging.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    using namespace pak::tools;
    init_logging();

    const CommandLine command_line = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&command_line)) {
        return *status;
    }
    const auto& options = std::get<PakSliceOptions>(command_line);

    fmt::print("pak-slice: starting (manifest v{})...\n", options.manifest_version);
    std::fflush(stdout);

    const auto result = shard_bundle_dispatch(options);
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error().debug());
        return 1;
    }
    const auto manifest_path = OutputLayout(options.output).manifest();
    fmt::print("pak-slice: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at {}\n",
               schema_of(*result), shard_count_of(*result), boot_cover_count_of(*result),
               pak::quote_path(manifest_path.native()));
    return 0;
}

// The command line: its parsing, and the options of a run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "input/input_files.hpp"
#include "release/signing.hpp"
#include "manifest/release_directory.hpp"
#include "run/threads.hpp"

namespace pak::tools {

inline constexpr std::uint32_t DEFAULT_BOOT_LANDBLOCK = 0xA9B4;
inline constexpr std::uint32_t DEFAULT_MANIFEST_VERSION = 2;

// The parsed command line. Paths are file names, not text: any bytes but an
// empty value. Each wing is handed only its part: the input files, the
// signing options.
struct PakSliceOptions : InputFiles, SigningOptions {
    std::uint32_t boot_landblock = DEFAULT_BOOT_LANDBLOCK;
    std::uint32_t manifest_version = DEFAULT_MANIFEST_VERSION;
    std::filesystem::path output;
    // Schema 2: fixed names for the boot pack and catalogs (what every
    // client knows), or a release directory named by their digests.
    manifest::StoreLayout layout = manifest::StoreLayout::Fixed;
    // The immutable layout's channel whose root the bake switches: "" for
    // the default one (manifest.json), else channels/<channel>/manifest.json.
    std::string channel;
    bool durable = false;  // sync the file system around the release switch
    bool json = false;  // one JSON document of what the bake did instead of the summary line
    // Re-bake as if the output held no state of an earlier run: every input
    // read, every shard file compared.
    bool full = false;
    // Threads that hash the entries and store the shard files (--jobs, which
    // also sets reader_threads);
    // the parser sets the cores this process may run on when not given.
    unsigned jobs = WRITER_THREADS;
};

// Reads a 32-bit hexadecimal value with an optional "0x"/"0X" prefix and an
// optional leading "+". The error is the complete message
// "invalid hex u32 {:?}: {}".
std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// Either the options of a run, or the exit status of a command line that
// ended in the parser (help and version: 0, rejection: 2). The parser prints
// its own output.
using CommandLine = std::variant<PakSliceOptions, int>;

CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace pak::tools

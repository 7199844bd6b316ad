// The state file (.pak-slice-state): what the last bake saw of its inputs and wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/bundle_types.hpp"
#include "common/file_io.hpp"
#include "manifest/digest.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// An input file's stat data: what tells a re-bake, without reading the
// file, that it holds what it held when the last bake read it.
struct InputStat {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // modification time, nanoseconds since 1970
    std::int64_t changed_ns = 0;   // status-change time, the same

    friend bool operator==(const InputStat&, const InputStat&) = default;
};

// The stat data of the file at `path` (links followed, as for a path given
// on the command line); none when it cannot be had.
std::optional<InputStat> stat_input(const std::filesystem::path& path);

// A shard file's place in its directory's listing where it is not known.
inline constexpr std::uint32_t NOT_LISTED = UINT32_MAX;

// One entry as a bake read it from an input.
struct StateEntry {
    std::uint32_t label = 0;  // into RebakeState::labels
    std::uint32_t file_id = 0;
    std::uint64_t size = 0;
    manifest::Digest32 digest{};
    // Where the entry's shard file came in its directory's listing when the
    // state was written, counting shard files only: the order the next
    // bake looks the files up in. Only a hint; NOT_LISTED where unknown.
    std::uint32_t place = NOT_LISTED;

    friend bool operator==(const StateEntry&, const StateEntry&) = default;
};

// One input of the last bake and what it read from it, in bundle order.
struct StateInput {
    InputRole role = InputRole::Archive;
    InputStat stat;
    // False when the file may have changed while it was read, or so soon
    // before that a later change could leave the same stat data: the next
    // bake reads it again.
    bool stat_trusted = false;
    std::uint32_t iteration = 0;  // a DAT file's iteration number
    std::vector<StateEntry> entries;

    friend bool operator==(const StateInput&, const StateInput&) = default;
};

// A file of the release as the last bake wrote it, by its path relative to
// the output directory: manifest.json, a catalog, boot.tma.
struct StateOutputFile {
    std::string path;
    std::uint64_t size = 0;
    manifest::Digest32 digest{};

    friend bool operator==(const StateOutputFile&, const StateOutputFile&) = default;
};

// A directory of convention links as the last bake left it, by its name
// below shards/: a directory whose inode, modification and status-change
// times are still these has had no entry added, removed or renamed since,
// so its links need no listing. Recorded only once its last change lies
// further back than the file system's clock can blur.
struct StateDirectory {
    std::string name;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    friend bool operator==(const StateDirectory&, const StateDirectory&) = default;
};

// Everything the state file holds.
struct RebakeState {
    std::uint32_t schema = 0;
    std::uint32_t boot_landblock = 0;
    // SOURCE_DATE_EPOCH, which fixes the manifest's stamp; none for the clock.
    std::optional<std::int64_t> source_date_epoch;
    // The counts of the summary line.
    std::uint64_t shard_count = 0;
    std::uint64_t boot_cover_count = 0;
    // The release's distinct shard files, which an unchanged re-bake reports as kept.
    std::uint64_t distinct_shard_count = 0;
    // Every label the inputs' entries name, sorted by their bytes, so that
    // entries ordered by label index are in bundle order.
    std::vector<std::string> labels;
    std::vector<StateOutputFile> outputs;
    std::vector<StateDirectory> link_directories;  // by name, ascending
    // What the served boot pack was built from, in bundle order; empty
    // where the bake did not record it.
    std::vector<BootPackFile> boot_files;
    std::vector<StateInput> inputs;                // by role, ascending

    friend bool operator==(const RebakeState&, const RebakeState&) = default;
};

// The state file's bytes: a header with the format's version and the
// lengths of the two parts of the body, the body (everything but the
// entries, then every input's entries as fixed-size records), and the
// SHA-256 of all that before it. The entries are most of the file and are
// read in parts straight into their vectors.
std::vector<std::uint8_t> encode_rebake_state(const RebakeState& state);

// The state from the state file's bytes, every field checked: the version,
// the lengths and then the checksum, before any count is believed; then
// counts no larger than the bytes that hold them, labels sorted and
// distinct, roles ascending, each input's entries strictly in bundle order,
// and output paths of the release only. Nothing is allocated from a length
// or count the file gives before its checksum holds, and none is believed
// beyond the bytes that would hold it.
// The error says what is wrong, for the log; a bake only ever falls back on
// a full re-bake.
std::expected<RebakeState, std::string> decode_rebake_state(std::span<const std::uint8_t> bytes);

// The same, read from the file `fd` of `length` bytes.
std::expected<RebakeState, std::string> read_rebake_state_from(int fd, std::uint64_t length);

// The largest state file read; anything larger is taken as damaged.
inline constexpr std::uint64_t MAX_REBAKE_STATE_BYTES = std::uint64_t{1} << 30;

// The state file of the output directory, or an error saying why there is
// none to use (missing included). Links are not followed.
std::expected<RebakeState, std::string> read_rebake_state(const OutputDirectory& output);

// Writes the state file under a temporary name and renames it into place.
IoResult write_rebake_state(const OutputDirectory& output, const RebakeState& state);

// Removes the state file; a missing one is fine.
IoResult remove_rebake_state(const OutputDirectory& output);

}  // namespace pak::tools

// The output checked against the state file: whether the state is still to be trusted.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run/output_directory.hpp"
#include "run/threads.hpp"
#include "rebake/state.hpp"

namespace pak::tools {

// The release a state describes: its inputs' entries laid over each other
// (a later input's entry replaces an earlier one's of the same key), in
// bundle order. Points into `state`, which must outlive it unchanged.
std::vector<const StateEntry*> release_entries(const RebakeState& state);

// The SHA-256 of the first `length` bytes of the file open at `fd`, read
// in parts through `buffer` (given a size when empty); none where a read
// fails or comes short.
std::optional<manifest::Digest32> file_digest(int fd, std::uint64_t length, std::vector<std::uint8_t>& buffer);

// A directory's inode, modification and status-change times (no name);
// none where `fd` is not a directory or cannot be looked at.
std::optional<StateDirectory> directory_stat(int fd);


// Gives each entry of `state` the place its shard file comes in its
// directory's listing, the order the next check looks the files up in; a
// file that cannot be found keeps NOT_LISTED. On `threads` threads.
void record_shard_places(const OutputDirectory& output, RebakeState& state, unsigned threads = WRITER_THREADS);

// Whether the output directory still holds the release `state` recorded,
// as far as a re-bake trusts it without reading shard files back:
// manifest.json, boot.tma and every catalog have their recorded size and
// digest (they are small, and hashed whole), every convention link is there
// as a link (a link directory unchanged since the state recorded it holds
// them all; any other is listed), and every shard file of `release` is there
// with its size (one lstat per file, in the order of the places the state
// recorded, on four threads per one of `threads`). A
// shard's bytes and a link's target are never read: a shard's name is its
// digest, and damage inside the output is for `pak-cdn verify` and a full
// bake. The error says what does not match.
std::expected<void, std::string> check_output_against_state(const OutputDirectory& output, const RebakeState& state,
                                                            std::span<const StateEntry* const> release,
                                                            unsigned threads = WRITER_THREADS);

}  // namespace pak::tools

#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "output_directory.hpp"
#include "parallel.hpp"
#include "rebake_state.hpp"

namespace pak::tools {

// The release a state describes: its inputs' entries laid over each other
// (a later input's entry replaces an earlier one's of the same key), in
// bundle order.
std::vector<StateEntry> release_entries(const RebakeState& state);

// Whether the output directory still holds the release `state` recorded,
// as far as a re-bake trusts it without reading shard files back:
// manifest.json, boot.tma and every catalog have their recorded size and
// digest (they are small, and read whole), every shard file of `release`
// is there with its size, and every convention link is there as a link.
// Names and kinds come from listing each directory, sizes from one lstat
// per shard file in inode order, on `threads` threads; a shard's bytes and
// a link's target are never read: a shard's name is its digest, and damage
// inside the output is for `pak-cdn verify` and a full bake.
// The error says what does not match.
std::expected<void, std::string> check_output_against_state(const OutputDirectory& output, const RebakeState& state,
                                                            std::span<const StateEntry> release,
                                                            unsigned threads = WRITER_THREADS);

}  // namespace pak::tools

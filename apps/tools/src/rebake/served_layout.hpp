// Whether the served release is of the layout a re-bake asks for.
#pragma once

#include <expected>
#include <string>

#include "manifest/release_directory.hpp"
#include "rebake/state.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// For a re-bake that would trust the state: whether the served manifest.json
// (which the state's digest already vouches for) is of the `wanted` layout,
// and in the immutable layout whether its release directory holds the
// state's boot pack and catalogs, each of the recorded size and digest. The
// error says what differs.
std::expected<void, std::string> check_served_layout(const OutputDirectory& output, const RebakeState& state,
                                                     manifest::StoreLayout wanted);

}  // namespace pak::tools

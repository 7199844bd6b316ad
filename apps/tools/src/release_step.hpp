#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"
#include "manifest/release.hpp"
#include "manifest/v2.hpp"
#include "options.hpp"

namespace pak::tools {

// Opens the secret key of --sign-key, asking for its password when it is
// encrypted; nothing without the option.
ToolResult<void> open_signing_key(PakSliceOptions& options);

// What the signing steps of one bake share.
struct ReleaseSigning {
    // The highest sequence the store's releases had when the bake began, in
    // either layout: a bake that switches layouts leaves no root naming it.
    std::uint64_t served_sequence = 0;
    // The release sign_before_switch signed, where it did.
    std::optional<manifest::Release> signed_before_switch;
};

// With a key, once the bake holds the directory's lock: the sequence the
// next release must follow.
ReleaseSigning begin_signing(const PakSliceOptions& options);

// In the immutable layout with a key, before the switch: signs the release
// `manifest` describes (its boot pack and catalogs in place in their
// release directory already), writes the release file and its signature
// there, and points the manifest's "release" member at them. Nothing
// without a key or in the fixed layout, where signing comes after the switch.
ToolResult<void> sign_before_switch(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch,
                                    manifest::ManifestV2& manifest, ReleaseSigning& signing);

// The last step of a bake, after manifest.json, while the bake still holds
// the directory's lock: with a key, signs the new release (release.json,
// then its signature; in the immutable layout, where sign_before_switch
// signed it already, only says so); without one,
// removes release files that no longer match the bake, saying so on
// standard error.
ToolResult<void> finish_release(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch,
                                const ReleaseSigning& signing);

}  // namespace pak::tools

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dat/namespace.hpp"
#include "dat/resource_source.hpp"

namespace pak::dat {

// The only namespace the walk reads or records.
inline constexpr std::string_view WALK_NAMESPACE = PORTAL_NAMESPACE;

// Deepest recursion level the walk still handles; deeper calls do nothing.
inline constexpr std::uint32_t MAX_WALK_DEPTH = 4;

// A key of the keep set: an owned namespace label and a file id.
struct KeepKey {
    std::string label;
    std::uint32_t file_id = 0;

    friend bool operator==(const KeepKey&, const KeepKey&) = default;
};

// A borrowed form of `KeepKey`, for membership tests without a copy of the label.
struct KeepKeyView {
    std::string_view label;
    std::uint32_t file_id = 0;
};

// Transparent hash and equality, so that a keep set can be probed with either form.
struct KeepKeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeepKeyView& key) const noexcept;
    std::size_t operator()(const KeepKey& key) const noexcept {
        return (*this)(KeepKeyView{key.label, key.file_id});
    }
};

struct KeepKeyEqual {
    using is_transparent = void;
    template <class Left, class Right>
    bool operator()(const Left& left, const Right& right) const noexcept {
        return left.file_id == right.file_id && std::string_view(left.label) == std::string_view(right.label);
    }
};

// The files a boot pack keeps; the walk also uses it as its visited set.
using KeepSet = std::unordered_set<KeepKey, KeepKeyHash, KeepKeyEqual>;

// The surface ids listed by a graphics object file, or nothing when the count
// or the list does not fit in `bytes`.
std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(std::span<const std::uint8_t> bytes);

// Adds ("eor/portal", `model_id`) and everything that model depends on to
// `keep`: part models of a setup, surfaces, surface textures, textures and
// palettes of a graphics object. Keys already in `keep` are neither fetched
// nor expanded again. Never fails: a missing or undecodable file ends its
// branch. Callers pass depth 0.
void walk_model(const ResourceSource& source, std::uint32_t model_id, KeepSet& keep, std::uint32_t depth);

}  // namespace pak::dat

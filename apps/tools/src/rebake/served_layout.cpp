#include "rebake/served_layout.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/file_io.hpp"
#include "rebake/state_check.hpp"
#include "run/output_layout.hpp"

namespace pak::tools {
namespace {

const StateOutputFile* recorded(const RebakeState& state, std::string_view path) {
    for (const StateOutputFile& file : state.outputs) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

// The layout the served manifest.json names, and its release id when it
// is the immutable one.
std::expected<manifest::StoreLayout, std::string> served_layout(int root, const RebakeState& state,
                                                                std::string& id) {
    const StateOutputFile* manifest_file = recorded(state, MANIFEST_FILE);
    if (manifest_file == nullptr) return std::unexpected(std::string("the state lists no manifest.json"));
    auto text = read_file_of_length_at(root, MANIFEST_FILE, manifest_file->size);
    if (!text) return std::unexpected(fmt::format("{}: {}", MANIFEST_FILE, text.error().display()));
    const auto json = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
    const auto text_at = [&](const nlohmann::json::json_pointer& pointer) -> std::string {
        return json.is_object() && json.contains(pointer) && json.at(pointer).is_string()
                   ? json.at(pointer).get<std::string>()
                   : std::string();
    };
    const std::string boot_pack_url = text_at(nlohmann::json::json_pointer("/boot_pack/url"));
    const manifest::StoreLayout layout =
        manifest::layout_named_by(boot_pack_url, text_at(nlohmann::json::json_pointer("/catalog_url_template")));
    if (layout == manifest::StoreLayout::Immutable) id = *manifest::release_id_of_path(boot_pack_url);
    return layout;
}

// Whether the file of the release directory `release` at the state file's
// path holds what the state recorded; no link is followed on the way.
bool release_file_matches(int release, const StateOutputFile& file, std::vector<std::uint8_t>& buffer) {
    UniqueFd subdirectory;
    int directory = release;
    std::string_view name = file.path;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        auto opened = open_directory_beneath(release, name.substr(0, slash));
        if (!opened) return false;
        subdirectory = std::move(*opened);
        directory = subdirectory.get();
        name.remove_prefix(slash + 1);
    }
    const auto opened = open_regular_file_at(directory, name);
    return opened && opened->length == file.size && file_digest(opened->fd.get(), file.size, buffer) == file.digest;
}

}  // namespace

std::expected<void, std::string> check_served_layout(const OutputDirectory& output, const RebakeState& state,
                                                     manifest::StoreLayout wanted) {
    auto root = output.root(false);
    if (!root) return std::unexpected(root.error().display());
    std::string id;
    auto layout = served_layout(*root, state, id);
    if (!layout) return std::unexpected(layout.error());
    if (*layout != wanted) {
        return std::unexpected(fmt::format("the output is of the {} layout, not {}", manifest::layout_name(*layout),
                                           manifest::layout_name(wanted)));
    }
    if (*layout != manifest::StoreLayout::Immutable) return {};
    const std::string release = manifest::release_directory_path(id);
    auto directory = open_directory_beneath(*root, release);
    if (!directory) return std::unexpected(fmt::format("{}: {}", release, directory.error().display()));
    std::vector<std::uint8_t> buffer;
    for (const StateOutputFile& file : state.outputs) {
        if (file.path == MANIFEST_FILE) continue;
        const std::string path = fmt::format("{}/{}", release, file.path);
        const bool same = release_file_matches(directory->get(), file, buffer);
        if (!same) return std::unexpected(fmt::format("{} is missing or has changed", path));
    }
    return {};
}

}  // namespace pak::tools

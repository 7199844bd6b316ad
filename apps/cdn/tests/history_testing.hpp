#pragma once

// Three releases baked into one directory in the immutable layout, each with
// one entry changed, for the tests of the history on disk and in a bucket.

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "cdn_testing.hpp"

namespace pak::cdn::testing {

// The test world with its terrain entry (eor/cell 0xA9B4FFFF) replaced by
// `terrain`: each a release with one entry changed.
inline std::vector<std::string> inputs_with_terrain(BakedWorld& baked, const std::string& name, const std::string& terrain) {
    const fs::path cell = baked.directory / (name + ".dat");
    const std::vector<dat::testing::DatFileSpec> files = {
        {0xA9B4FFFE, tools::testing::landblock_info(0xA9B4FFFE, {0x01000001}), {}},
        {0xA9B4FFFF, tools::testing::text_bytes(terrain), {}},
        {0xA9B40100, tools::testing::text_bytes("an interior cell"), {}},
    };
    (void)dat::testing::write_dat(cell, {.block_size = 64, .master_map_id = 22}, files).value();
    return {"--input", baked.world.archive, "--eor-portal", baked.world.portal, "--eor-cell", cell.string(),
            "--eor-local", baked.world.local};
}

inline const std::vector<std::string> TERRAINS = {"terrain of the first release", "terrain of release two",
                                           "terrain of the third release, longer"};

struct ThreeReleases {
    BakedWorld baked;
    fs::path store = baked.directory / "store";
    std::vector<std::string> ids;  // oldest first

    // `after_each` runs after each bake (a publish, say).
    explicit ThreeReleases(const std::function<void(const fs::path&)>& after_each = {}) {
        for (std::size_t index = 0; index < TERRAINS.size(); ++index) {
            std::vector<std::string> inputs = inputs_with_terrain(baked, fmt::format("cell{}", index), TERRAINS[index]);
            inputs.insert(inputs.end(), {"--layout", "immutable"});
            bake(inputs, store);
            const std::string boot = nlohmann::json::parse(tools::testing::slurp(store / "manifest.json"))["boot_pack"]["url"];
            ids.push_back(boot.substr(std::string("releases/").size(), 32));
            if (after_each) after_each(store);
        }
    }
};

// Every regular file below the store, links left out.
inline std::set<std::string> store_files(const fs::path& store) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        if (!fs::is_regular_file(entry.symlink_status())) continue;
        files.insert(fs::relative(entry.path(), store).string());
    }
    return files;
}

}  // namespace pak::cdn::testing

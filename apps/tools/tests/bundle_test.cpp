#include <gtest/gtest.h>

#include <fmt/format.h>

#include "input/bundle.hpp"
#include "common/quoted.hpp"
#include "dat_testing/builders.hpp"

namespace pak::tools {
namespace {

namespace build = dat::testing;
using build::Bytes;

Bytes text(std::string_view content) { return Bytes(content.begin(), content.end()); }

// The bundle as (label, id, content) lines, in map order.
std::vector<std::string> listing(const InputBundle& bundle) {
    std::vector<std::string> lines;
    for (const auto& [key, bytes] : bundle.entries) {
        // Ids are printed without padding, so 0x0A000001 appears as 0xa000001 in the expected
        // lists.
        lines.push_back(fmt::format("{}:{:#x}={}", key.label, key.file_id, std::string(bytes.begin(), bytes.end())));
    }
    return lines;
}

// Gives an empty string on success, so comparing it with an expected error fails cleanly when the
// read unexpectedly succeeds, without touching an error that is not there.
std::string error_of(const ToolResult<InputBundle>& result) { return result ? "" : result.error().debug(); }

class BundleTest : public ::testing::Test {
protected:
    std::filesystem::path dat(std::string_view name, std::uint32_t iteration,
                              const std::vector<std::pair<std::uint32_t, std::string>>& files) {
        const auto path = dir_ / name;
        dat::DatBuilderOptions options;
        options.block_size = 64;
        options.master_map_id = iteration;
        options.max_entries_per_node = 2;  // a tree even for a handful of files
        std::vector<build::DatFileSpec> specs;
        for (const auto& [id, content] : files) specs.push_back({id, text(content), {.lrs_compress = id % 2 == 1}});
        EXPECT_TRUE(build::write_dat(path, options, specs));
        return path;
    }

    std::filesystem::path archive(const build::TmaBuilder& builder) {
        // The counter gives each archive its own name, so a second one in the same test does not
        // overwrite the first.
        const auto path = dir_ / fmt::format("input{}.tma", archive_count_++);
        EXPECT_TRUE(builder.write_to(path));
        return path;
    }

    // GoogleTest builds a new fixture for each test, so fixed names such as cell.dat do not clash
    // between tests.
    build::TempDir dir_;
    int archive_count_ = 0;
};

TEST_F(BundleTest, SomeInputIsRequired) {
    EXPECT_EQ(read_input_bundle({}).error(),
              ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
}

TEST_F(BundleTest, DatFilesFillTheirNamespacesAndIterationNumbers) {
    InputFiles options;
    options.eor_local = dat("local.dat", 77, {{0x0A000001, "l1"}, {0x0A000002, "l2"}});
    auto local_only = read_input_bundle(options);
    ASSERT_TRUE(local_only) << error_of(local_only);
    EXPECT_EQ(listing(*local_only), (std::vector<std::string>{"eor/local:0xa000001=l1", "eor/local:0xa000002=l2"}));
    EXPECT_EQ(local_only->source, (manifest::ManifestSource{0, 0, 77}));

    options.eor_portal = dat("portal.dat", 11, {{3, "p3"}, {1, "p1"}, {2, "p2"}, {0x0E000002, "p4"}, {9, "p9"}});
    options.eor_cell = dat("cell.dat", 22, {});
    auto all = read_input_bundle(options);
    ASSERT_TRUE(all) << error_of(all);
    EXPECT_EQ(listing(*all), (std::vector<std::string>{
                                 "eor/local:0xa000001=l1", "eor/local:0xa000002=l2", "eor/portal:0x1=p1",
                                 "eor/portal:0x2=p2", "eor/portal:0x3=p3", "eor/portal:0x9=p9",
                                 "eor/portal:0xe000002=p4"}));
    EXPECT_EQ(all->source, (manifest::ManifestSource{11, 22, 77}));

    // The same file for two options fills both namespaces.
    InputFiles twice;
    twice.eor_cell = options.eor_local;
    twice.eor_local = options.eor_local;
    auto doubled = read_input_bundle(twice);
    ASSERT_TRUE(doubled) << error_of(doubled);
    EXPECT_EQ(listing(*doubled), (std::vector<std::string>{"eor/cell:0xa000001=l1", "eor/cell:0xa000002=l2",
                                                           "eor/local:0xa000001=l1", "eor/local:0xa000002=l2"}));
    EXPECT_EQ(doubled->source, (manifest::ManifestSource{0, 77, 77}));
}

TEST_F(BundleTest, ArchiveAloneKeepsItsLabelsAndSkipsFlaggedEntries) {
    build::TmaBuilder builder;
    builder.add("tessmarrow/core", 1, text("core"));
    builder.add_compressed("eor/portal", 5, text("portal five portal five portal five"));
    builder.add("eor/portal", 6, text("skipped"), dat::TMA_FLAG_SKIP_IMPORT);
    builder.add("eor/cell", 2, text("skipped, bad namespace"), dat::TMA_FLAG_SKIP_IMPORT);
    builder.add("eor/cell", 1, text("c1"));
    auto layout = builder.layout();
    layout.entries[1].namespace_field[31] = 'x';  // ("eor/cell", 2): not a valid namespace field
    const auto path = dir_ / "input.tma";
    ASSERT_TRUE(build::write_file_bytes(path, build::encode_tma(layout)));

    InputFiles options;
    options.input = path;
    auto bundle = read_input_bundle(options);
    ASSERT_TRUE(bundle) << error_of(bundle);
    EXPECT_EQ(listing(*bundle), (std::vector<std::string>{"eor/cell:0x1=c1", "eor/portal:0x5=portal five portal five portal five",
                                                          "tessmarrow/core:0x1=core"}));
    EXPECT_EQ(bundle->source, (manifest::ManifestSource{0, 0, 0}));

    options.input = archive(build::TmaBuilder());
    auto empty = read_input_bundle(options);
    ASSERT_TRUE(empty) << error_of(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST_F(BundleTest, DatFilesAreLaidOverTheArchive) {
    build::TmaBuilder builder;
    builder.add("eor/cell", 1, text("archive c1")).add("eor/cell", 2, text("archive c2"));
    builder.add("eor/portal", 2, text("archive p2")).add("eor/local", 2, text("archive l2"));
    builder.add("tessmarrow/core", 2, text("archive t2"));
    builder.add("eor/cell", 3, text("archive c3, skipped"), dat::TMA_FLAG_SKIP_IMPORT);
    InputFiles options;
    options.input = archive(builder);
    options.eor_cell = dat("cell.dat", 5, {{2, "dat c2"}, {3, "dat c3"}});
    auto bundle = read_input_bundle(options);
    ASSERT_TRUE(bundle) << error_of(bundle);
    EXPECT_EQ(listing(*bundle), (std::vector<std::string>{"eor/cell:0x1=archive c1", "eor/cell:0x2=dat c2",
                                                          "eor/cell:0x3=dat c3", "eor/local:0x2=archive l2",
                                                          "eor/portal:0x2=archive p2", "tessmarrow/core:0x2=archive t2"}));
    EXPECT_EQ(bundle->source, (manifest::ManifestSource{0, 5, 0}));

    // Only --eor-local beside the archive is combined mode too.
    options.eor_cell.reset();
    options.eor_local = dat("local.dat", 6, {{2, "dat l2"}});
    auto with_local = read_input_bundle(options);
    ASSERT_TRUE(with_local) << error_of(with_local);
    EXPECT_EQ(with_local->entries.at(BundleKey{"eor/local", 2}), text("dat l2"));
    EXPECT_EQ(with_local->source, (manifest::ManifestSource{0, 0, 6}));
}

// A DAT file with more files than it is read in slices: the slices' entries
// interleave by id, and where they meet the archive's keys they replace them,
// giving the replaced bytes back to the budget.
TEST_F(BundleTest, EveryInputSliceIsLaidOverInKeyOrder) {
    build::TmaBuilder builder;
    std::vector<std::pair<std::uint32_t, std::string>> files;
    std::vector<std::string> expected;
    std::uint64_t expected_bytes = 0;
    for (std::uint32_t id = 1; id <= 40; ++id) {
        if (id % 3 == 0) builder.add("eor/cell", id, text(fmt::format("archive c{} with longer bytes", id)));
        if (id % 4 != 0) {
            files.emplace_back(id, fmt::format("dat c{}", id));
            expected.push_back(fmt::format("eor/cell:{:#x}=dat c{}", id, id));
            expected_bytes += files.back().second.size();
        } else if (id % 3 == 0) {
            expected.push_back(fmt::format("eor/cell:{:#x}=archive c{} with longer bytes", id, id));
            expected_bytes += expected.back().size() - expected.back().find('=') - 1;
        }
    }
    builder.add("eor/portal", 7, text("archive p7"));
    expected.push_back("eor/portal:0x7=archive p7");
    expected_bytes += 10;
    InputFiles options;
    options.input = archive(builder);
    options.eor_cell = dat("cell.dat", 5, files);
    MemoryBudget budget(1 << 20);
    auto bundle = read_input_bundle(options, budget);
    ASSERT_TRUE(bundle) << error_of(bundle);
    EXPECT_EQ(listing(*bundle), expected);
    EXPECT_EQ(budget.held(), expected_bytes);
}

TEST_F(BundleTest, FailuresNameTheirInputs) {
    const auto missing = dir_ / "missing";
    const std::string no_such = "Failed to open file at " + missing.string() + ": No such file or directory (os error 2)";
    InputFiles options;
    options.input = missing;
    EXPECT_EQ(read_input_bundle(options).error(), ToolError::dat_open(missing, no_such));
    options.eor_portal = dat("portal.dat", 1, {{1, "p1"}});
    EXPECT_EQ(read_input_bundle(options).error(), ToolError::dat_open(missing, no_such));

    options.input = archive(build::TmaBuilder().add("eor/cell", 1, text("c1")));
    options.eor_cell = missing;
    EXPECT_EQ(read_input_bundle(options).error(), ToolError::dat_open(missing, no_such));

    // A portal file whose chain runs past the end of the file.
    const auto broken = dir_ / "broken.dat";
    {
        auto builder = dat::DatBuilder::create(broken, {.block_size = 64});
        ASSERT_TRUE(builder);
        ASSERT_TRUE(builder->add_file(1, text("fine")));
        ASSERT_TRUE(builder->add_stored(dat::DatFileEntry{0, 0x0E000002, 0x7FFFFF00, 10, 0, 0}, {}));
        ASSERT_TRUE(std::move(*builder).finish());
    }
    InputFiles dats;
    dats.eor_portal = broken;
    EXPECT_EQ(read_input_bundle(dats).error(),
              ToolError::validation("read eor/portal/0xe000002: IO error: failed to fill whole buffer"));
    // Inputs are read side by side, yet the error is the first that reading
    // them in order meets, not the first to happen.
    dats.eor_cell = missing;
    EXPECT_EQ(read_input_bundle(dats).error(),
              ToolError::validation("read eor/portal/0xe000002: IO error: failed to fill whole buffer"));
}

// A DAT file is read in slices, each checking its own chains; chains of
// different slices that meet are reported as one reader meets them.
TEST_F(BundleTest, ChainsOfDifferentSlicesThatShareABlockAreCorruption) {
    constexpr std::uint32_t BLOCK = 256;
    constexpr std::uint32_t ROOT = 512;
    const auto at = [](std::uint32_t block) { return 4096 + block * BLOCK; };
    dat::DatNode root;
    root.entries = {{0, 1, at(0), 300, 0, 0}, {0, 2, at(2), 300, 0, 0}};  // 0 -> 1 and 2 -> 1
    build::DatImage image(BLOCK);
    image.put_header(build::make_dat_header(BLOCK, ROOT));
    image.put_node(ROOT, root);
    const Bytes payload(BLOCK - 4, 'x');
    image.put_block(at(0), at(1), payload);
    image.put_block(at(1), 0, payload);
    image.put_block(at(2), at(1), payload);
    InputFiles options;
    options.eor_portal = dir_ / "shared.dat";
    ASSERT_TRUE(image.write_to(*options.eor_portal));
    EXPECT_EQ(error_of(read_input_bundle(options)),
              ToolError::validation(fmt::format("read eor/portal/0x2: Corruption detected: DAT block at offset {:#x} "
                                                "is reached twice, by the chain of file 0x00000002: block chains may "
                                                "not share blocks",
                                                at(1)))
                  .debug());
}

TEST_F(BundleTest, TheBudgetRunsOutWhereReadingTheInputsInOrderWouldRunOut) {
    std::vector<std::pair<std::uint32_t, std::string>> files;
    for (std::uint32_t id = 2; id <= 20; id += 2) files.emplace_back(id, std::string(100, 'x'));
    InputFiles options;
    options.eor_portal = dat("portal.dat", 1, files);
    options.eor_cell = dat("cell.dat", 2, files);
    // All of the portal file fits, and five of the cell file's entries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        MemoryBudget budget(1500);
        EXPECT_EQ(error_of(read_input_bundle(options, budget)),
                  ToolError::validation(fmt::format("read eor/cell/0xc: memory budget exceeded: this entry of {} needs "
                                                    "100 bytes, the bundle holds 1500 bytes so far and the budget is "
                                                    "1500 bytes",
                                                    quote_path(options.eor_cell->native())))
                      .debug());
    }
}

TEST_F(BundleTest, ArchiveEntryFailures) {
    InputFiles options;
    {
        build::TmaBuilder builder;
        builder.add("eor/cell", 1, text("c1"));
        auto layout = builder.layout();
        layout.entries[0].namespace_field = build::namespace_field("");
        options.input = dir_ / "bad_namespace.tma";
        ASSERT_TRUE(build::write_file_bytes(*options.input, build::encode_tma(layout)));
        EXPECT_EQ(read_input_bundle(options).error(),
                  ToolError::validation("TMA entry namespace decode: Invalid namespace: namespace label cannot be empty"));
    }
    {
        build::TmaBuilder builder;
        builder.add_stored("eor/cell", 7, text("not a frame"), 20, dat::TMA_FLAG_COMPRESSED);
        options.input = archive(builder);
        EXPECT_EQ(read_input_bundle(options).error(),
                  ToolError::validation("read eor/cell/0x7: Failed to recover compressed file 00000007"));
    }
}

}  // namespace
}  // namespace pak::tools

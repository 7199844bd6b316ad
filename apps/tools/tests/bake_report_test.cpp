// What a bake tells a release engineer: the --json report, and the warning
// when a re-bake drops much of the release it replaces.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "manifest/manifest.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::run_pak_slice;
using testing::text_bytes;

std::vector<std::string> all_inputs(const testing::TestWorld& world, const fs::path& out, int schema) {
    return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", world.cell, "--eor-local",
            world.local, "--output", out, "--manifest-version", std::to_string(schema)};
}

// Bakes the same inputs twice per schema and checks the report against totals counted here from
// the test world, so these totals do not come from the program itself. The first pass must write
// every distinct content, the second must reuse them all.
TEST(BakeReport, JsonReportsWhatTheBakeDidInPlaceOfTheSummaryLine) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> namespaces;  // entries, bytes
    std::map<std::string, std::uint64_t> distinct;                              // digest -> size
    for (const auto& [key, bytes] : world.entries) {
        ++namespaces[key.first].first;
        // Counted per entry, so a content that two entries share adds its size twice here, while
        // `distinct` below keeps one size per digest.
        namespaces[key.first].second += bytes.size();
        distinct[manifest::sha256_hex(bytes)] = bytes.size();
    }
    std::uint64_t distinct_bytes = 0;
    for (const auto& [digest, size] : distinct) distinct_bytes += size;

    for (const int schema : {2, 1}) {
        SCOPED_TRACE(schema);
        // Each schema bakes into a directory of its own; in a shared one the second schema's first
        // bake would not start from nothing.
        const fs::path out = directory / fmt::format("out{}", schema);
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "re-bake" : "first bake");
            auto args = all_inputs(world, out, schema);
            args.push_back("--json");
            const auto result = run_pak_slice(args);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            // Standard output is the document alone.
            const auto report = nlohmann::json::parse(result.out, nullptr, false);
            // Parsing is told not to throw, so malformed output gives a discarded value that fails
            // here, before the lookups below index into it.
            ASSERT_TRUE(report.is_object()) << result.out;
            EXPECT_EQ(report["manifest_version"], schema);
            EXPECT_EQ(report["manifest"], (out / "manifest.json").string());
            EXPECT_EQ(report["entries"], world.entries.size());
            EXPECT_EQ(report["distinct_contents"], distinct.size());
            // The written and reused counts swap between the passes and add up to the distinct
            // contents both times.
            EXPECT_EQ(report["shard_files_written"], again ? 0 : distinct.size());
            EXPECT_EQ(report["shard_files_reused"], again ? distinct.size() : 0);
            EXPECT_EQ(report["bytes_written"], again ? 0 : distinct_bytes);
            EXPECT_EQ(report["boot_covers"], world.boot_covers.size());
            // One link per entry, not per content, so entries with equal bytes still count
            // separately; schema 1 must report none.
            EXPECT_EQ(report["links"], schema == 2 ? world.entries.size() : 0);
            nlohmann::json expected_namespaces = nlohmann::json::object();
            for (const auto& [label, totals] : namespaces) {
                expected_namespaces[label] = {{"entries", totals.first}, {"bytes", totals.second}};
            }
            EXPECT_EQ(report["namespaces"], expected_namespaces);
            const auto& phases = report["phase_milliseconds"];
            ASSERT_TRUE(phases.is_object());
            // A re-bake that finds its release in place writes nothing: it
            // checks the state, and reads at most the inputs that changed.
            const auto phase_names = again ? std::vector<const char*>{"state"}
                                           : std::vector<const char*>{"state", "reading", "boot pack", "manifest"};
            // The names are a minimum: further phases in the report do not fail the test.
            for (const char* phase : phase_names) {
                // Asserted, not just expected: `phases` is const, and nlohmann's const operator[]
                // must not be given an absent key.
                ASSERT_TRUE(phases.contains(phase)) << phases.dump();
                EXPECT_GE(phases[phase].get<double>(), 0.0);
            }
        }
    }
}

// A bundle of `counts` entries per namespace label, each of its own bytes.
fs::path archive_of(const fs::path& path, const std::map<std::string, int>& counts) {
    std::vector<dat::testing::TmaFileSpec> files;
    for (const auto& [label, count] : counts) {
        // Ids start at 1 and the bytes depend on label and id alone, so archives overlap
        // predictably: {a: 4} and {a: 2} share a:1 and a:2, byte for byte.
        for (int id = 1; id <= count; ++id) {
            files.push_back({label, static_cast<std::uint32_t>(id), text_bytes(fmt::format("{} {}", label, id))});
        }
    }
    (void)dat::testing::write_tma(path, files).value();
    return path;
}

TEST(BakeReport, AReBakeThatDropsMuchOfTheReleaseItReplacesWarnsOnStandardError) {
    TempDir directory;
    struct Case {
        std::string name;
        std::map<std::string, int> before;
        std::map<std::string, int> after;
        std::string warning;  // "" for none
    };
    const std::vector<Case> cases = {
        {"a namespace dropped", {{"a", 2}, {"b", 2}}, {{"a", 2}},
         "Warning: this bake drops 1 of the 2 namespaces and 2 of the 4 entries of the release it replaces; "
         "it keeps 1 namespace and 2 entries\n"},
        {"more than half of the entries dropped", {{"a", 4}}, {{"a", 1}, {"b", 1}},
         "Warning: this bake drops 0 of the 1 namespace and 3 of the 4 entries of the release it replaces; "
         "it keeps 2 namespaces and 2 entries\n"},
        {"half of the entries dropped", {{"a", 4}}, {{"a", 2}}, ""},
        {"entries added", {{"a", 2}}, {{"a", 3}, {"b", 1}}, ""},
    };
    // With --full the state is not used, and the replaced release is read
    // from its manifest (and catalogs) instead.
    for (const auto& [schema, full] : {std::pair{2, false}, {1, false}, {2, true}, {1, true}}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(fmt::format("{}, schema {}{}", test.name, schema, full ? ", --full" : ""));
            const fs::path out = directory / "out";
            fs::remove_all(out);
            const auto before = archive_of(directory / "before.tma", test.before);
            const auto after = archive_of(directory / "after.tma", test.after);
            const std::string version = std::to_string(schema);
            const auto first = run_pak_slice({"--input", before, "--output", out, "--manifest-version", version});
            ASSERT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(first.err, "") << "a first bake replaces nothing";
            std::vector<std::string> arguments = {"--input", after, "--output", out, "--manifest-version", version};
            if (full) arguments.push_back("--full");
            const auto rebake = run_pak_slice(arguments);
            EXPECT_EQ(rebake.status, 0);
            EXPECT_EQ(rebake.err, test.warning);
            // The summary line is as it always is.
            EXPECT_TRUE(rebake.out.starts_with(fmt::format("pak-slice: starting (manifest v{})...\n"
                                                           "pak-slice: done \u2014 manifest v{}, ",
                                                           schema, schema)))
                << rebake.out;
        }
    }
}

}  // namespace
}  // namespace pak::tools

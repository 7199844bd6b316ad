// File-system faults and damaged inputs, run through the binary: every
// failure ends in exactly one "Error: " line and status 1, and what was
// written before it stays.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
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

// Makes the parent directories too, so a case can block a path deep in an output that does not
// exist yet.
void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "in the way";
}

struct Fault {
    const char* name;
    const char* manifest_version;
    std::function<void(const fs::path& out)> arrange;
    // Expected text after "Error: ", built from the output path because each case has its own.
    std::function<std::string(const fs::path& out)> error;
    std::vector<const char*> written_before;  // paths under out that must exist afterwards
    // The boot pack goes into place only right before the manifest, so a
    // run that fails earlier leaves the previous pair, which agree.
    std::vector<const char*> not_in_place = {};
};

// The paths that exist afterwards, and those that do not, show how far the run came: shards come
// before links, links before the manifest directory, and the boot pack goes in close to the end.
TEST(Faults, SomethingInTheWayOfAnOutputEndsTheRunWithItsMessage) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    // The path is quoted inside a message that the debug form quotes again, so the printed text
    // has a backslash before each of these quotes, as in \"path\".
    auto quoted = [](const fs::path& path) { return "\\\"" + path.string() + "\\\""; };
    const std::vector<Fault> faults = {
        {"output is a regular file", "2", [](const fs::path& out) { make_file(out); },
         [&](const fs::path& out) {
             return fmt::format("Validation(\"create output dir {}: File exists (os error 17)\")", quoted(out));
         },
         {}},
        {"file at shards", "1", [](const fs::path& out) { make_file(out / "shards"); },
         [&](const fs::path& out) {
             return fmt::format("Validation(\"create shards dir {}: File exists (os error 17)\")", quoted(out / "shards"));
         },
         {}},
        {"file at a prefix directory", "2", [](const fs::path& out) { make_file(out / "shards/e3"); },
         [&](const fs::path& out) {
             // e3 is the directory of the shard whose name starts with e3b0, taken from its first
             // two digits, so the run needs it before it can write that file.
             return fmt::format("Validation(\"create shard prefix dir {}: File exists (os error 17)\")",
                                quoted(out / "shards/e3"));
         },
         {}},
        {"file at a link directory", "2", [](const fs::path& out) { make_file(out / "shards/eor-local"); },
         [&](const fs::path& out) {
             // Shards are already written when the link directories are made, which is why the
             // shard stays and the boot pack is not there yet.
             return fmt::format("Validation(\"create symlink ns dir {}: File exists (os error 17)\")",
                                quoted(out / "shards/eor-local"));
         },
         {"shards/e3/e3b0c44298fc1c149afbf4c8996fb924.bin"}, {"boot.tma"}},
        {"file at manifest", "2", [](const fs::path& out) { make_file(out / "manifest"); },
         [&](const fs::path& out) {
             return fmt::format("Validation(\"create manifest dir {}: File exists (os error 17)\")",
                                quoted(out / "manifest"));
         },
         {"shards/eor-portal/0x0E000002.bin"}, {"boot.tma"}},
        {"directory at boot.tma", "1", [](const fs::path& out) { fs::create_directories(out / "boot.tma"); },
         [](const fs::path& out) {
             // Here the path is a separate item of the error, not part of a message, so it is
             // quoted once and without backslashes.
             return fmt::format("TmaWrite(\"{}\", \"IO error: Is a directory (os error 21)\")",
                                (out / "boot.tma").string());
         },
         {"shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"}},
        {"directory at a catalog", "2",
         [](const fs::path& out) { fs::create_directories(out / "manifest/eor-portal.bin"); },
         [&](const fs::path& out) {
             return fmt::format("Validation(\"create catalog {}: Is a directory (os error 21)\")",
                                quoted(out / "manifest/eor-portal.bin"));
         },
         {"shards/eor-portal/0x0E000002.bin"}, {"boot.tma"}},
        {"directory at manifest.json (v1)", "1",
         [](const fs::path& out) { fs::create_directories(out / "manifest.json"); },
         [&](const fs::path& out) {
             // The blocked manifest is noticed before the boot pack is put in place, so no new
             // pack stands beside a manifest that could not be written.
             return fmt::format("Validation(\"write {}: Is a directory (os error 21)\")", quoted(out / "manifest.json"));
         },
         {"shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"}, {"boot.tma"}},
        {"directory at manifest.json (v2)", "2",
         [](const fs::path& out) { fs::create_directories(out / "manifest.json"); },
         [&](const fs::path& out) {
             return fmt::format("Validation(\"write {}: Is a directory (os error 21)\")", quoted(out / "manifest.json"));
         },
         // Found before the switch: the links of namespaces new to the
         // directory are there, the rest of the release is not.
         {"shards/eor-cell/0xA9B4FFFE.bin"}, {"boot.tma", "manifest/eor-cell.bin"}},
    };
    int index = 0;
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        // A fresh directory for each case keeps the obstacle and leftovers of one from reaching
        // the next.
        const auto out = directory / fmt::format("out{}", index++);
        fault.arrange(out);
        const auto result = run_pak_slice({"--input", world.archive, "--eor-portal", world.portal, "--eor-cell",
                                           world.cell, "--eor-local", world.local, "--output", out,
                                           "--manifest-version", fault.manifest_version});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: " + fault.error(out) + "\n");
        for (const char* path : fault.written_before) EXPECT_TRUE(fs::exists(out / path)) << path;
        for (const char* path : fault.not_in_place) EXPECT_FALSE(fs::exists(out / path)) << path;
        // No temporary directory may stay behind after a failure. When the output itself is a
        // regular file, exists gives false for a path below it.
        EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
    }
}

// Shard files are written on two threads; the failure reported must still be
// the one a front-to-back loop over the bundle would meet first.
TEST(Faults, TheFirstBlockedShardInBundleOrderIsReported) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    // eor/cell comes before tessmarrow/core in the bundle, so the shard of the first text must be
    // the one reported, whichever thread fails earlier.
    const auto first = manifest::sha256_hex(testing::text_bytes("landblock terrain"));  // eor/cell
    const auto later = manifest::sha256_hex(testing::text_bytes("core only"));          // tessmarrow/core
    // Schema 1 uses the full 64 digits directly under shards/; schema 2 uses the first two as a
    // directory and the first 32 as the name.
    const std::vector<std::pair<std::string, std::function<fs::path(const std::string&)>>> schemas = {
        {"1", [](const std::string& sha256) { return fs::path("shards") / (sha256 + ".bin"); }},
        {"2", [](const std::string& sha256) {
             return fs::path("shards") / sha256.substr(0, 2) / (sha256.substr(0, 32) + ".bin");
         }},
    };
    for (const auto& [version, shard_path] : schemas) {
        SCOPED_TRACE(version);
        const auto out = directory / ("out" + version);
        // Both shard paths are taken by directories, so neither file can be written and only the
        // choice between the two failures is under test.
        fs::create_directories(out / shard_path(later));
        fs::create_directories(out / shard_path(first));
        const auto result = run_pak_slice({"--input", world.archive, "--eor-portal", world.portal, "--eor-cell",
                                           world.cell, "--eor-local", world.local, "--output", out,
                                           "--manifest-version", version});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: Validation(\"write \\\"{}\\\": Is a directory (os error 21)\")\n",
                                          (out / shard_path(first)).string()));
    }
}

TEST(Faults, InputsThatCannotBeReadEndInDatOpen) {
    TempDir directory;
    fs::create_directories(directory / "a-directory");
    make_file(directory / "plain");
    // A link to itself, so opening it ends in the system's limit on followed links.
    fs::create_symlink("loop", directory / "loop");
    struct Case {
        const char* option;
        std::string path;
        std::string message;
    };
    // The paths are relative to the temporary directory, where the binary runs, and the messages
    // repeat them as given. A directory can be opened for reading but not read, so its two cases
    // report a read error instead of a failed open.
    const std::vector<Case> cases = {
        {"--input", "a-directory", "IO error: Is a directory (os error 21)"},
        {"--eor-portal", "a-directory", "Binary read error: Is a directory (os error 21); While parsing field 'magic' in DatHeader"},
        {"--input", "missing.tma", "Failed to open file at missing.tma: No such file or directory (os error 2)"},
        {"--eor-local", "missing.dat", "Failed to open file at missing.dat: No such file or directory (os error 2)"},
        {"--eor-cell", "loop", "Failed to open file at loop: Too many levels of symbolic links (os error 40)"},
        {"--input", "plain/below", "Failed to open file at plain/below: Not a directory (os error 20)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.option + std::string(" ") + test.path);
        const auto result = run_pak_slice({test.option, test.path, "--output", "out"}, directory.path());
        EXPECT_EQ(result.status, 1);
        // The closing quote is left out, so a longer message with this start passes as well.
        EXPECT_TRUE(result.err.starts_with(fmt::format("Error: DatOpen(\"{}\", \"{}", test.path, test.message)))
            << result.err;
    }
}

// The members of a schema 1 bake: shard key -> (sha256, size).
std::map<std::string, std::pair<std::string, std::uint64_t>> members_of(const fs::path& out) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> members;
    // With exceptions off, a text that is not JSON gives a discarded value, which is_object
    // refuses; the empty map is then returned after the failed check.
    const auto manifest = nlohmann::json::parse(testing::slurp(out / "manifest.json"), nullptr, false);
    EXPECT_TRUE(manifest.is_object());
    if (!manifest.is_object()) return members;
    for (const auto& [key, member] : manifest.at("shards").items()) {
        members[key] = {member.at("sha256"), member.at("size")};
        // Follows the url of the member to its file, so a manifest that lists a shard missing or
        // cut short on disk is caught.
        EXPECT_EQ(fs::file_size(out / member.at("url").get<std::string>()), member.at("size")) << key;
    }
    return members;
}

// Every cut of a small valid input ends either in success or in one error
// line; never in a crash, a hang or a second line. A cut that bakes gives a
// part of what the whole input gives, byte for byte: never an entry the
// input does not hold, nor one with other bytes.
TEST(Faults, TruncatedInputsFailCleanly) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    // Each input is baked alone, so a cut in one cannot be covered up by entries from another.
    for (const auto& [option, source] : std::vector<std::pair<std::string, fs::path>>{
             {"--input", world.archive}, {"--eor-portal", world.portal}, {"--eor-cell", world.cell}}) {
        // Schema 1 is used because its manifest gives the digest and size of each entry, which is
        // what the cuts are compared with.
        const auto whole = run_pak_slice({option, source, "--output", directory / "whole", "--manifest-version", "1"});
        ASSERT_EQ(whole.status, 0) << whole.err;
        const auto whole_members = members_of(directory / "whole");
        fs::remove_all(directory / "whole");
        const auto bytes = dat::testing::read_file_bytes(source).value();
        // Every cut inside the archive header and around the DAT header, and
        // forty more spread over the rest.
        std::set<std::size_t> cuts;
        for (std::size_t length = 0; length <= 24; ++length) cuts.insert(length);
        for (std::size_t length = 0x13C; length <= 0x194; length += 4) cuts.insert(length);
        // An input of 4000 bytes would be cut at 100, 200 and so on up to 3900. Lengths that come
        // up twice are merged by the set.
        for (std::size_t part = 1; part < 40; ++part) cuts.insert(bytes.size() * part / 40);
        for (const std::size_t length : cuts) {
            // A length at or past the end would not be a cut, and taking more than the span holds
            // is undefined.
            if (length >= bytes.size()) continue;
            SCOPED_TRACE(option + " cut at " + std::to_string(length));
            const auto cut = directory / "cut";
            ASSERT_TRUE(dat::testing::write_file_bytes(cut, std::span(bytes).first(length)));
            // The output directory is used again for each cut; members are read only after a
            // success, when the manifest is the one this run wrote.
            const auto result = run_pak_slice({option, cut, "--output", directory / "out", "--manifest-version", "1"});
            ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << result.err;
            if (result.status == 1) {
                EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
                continue;
            }
            EXPECT_EQ(result.err, "");
            for (const auto& [key, member] : members_of(directory / "out")) {
                const auto found = whole_members.find(key);
                // A cut may lose entries but not add any, so the check goes one way: from the cut
                // to the whole.
                ASSERT_NE(found, whole_members.end()) << key << " is not an entry of the whole input";
                EXPECT_EQ(found->second, member) << key;
            }
        }
    }
}

}  // namespace
}  // namespace pak::tools

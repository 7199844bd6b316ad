// Bakes into an output directory that already holds a bake: what is right
// stays, what is wrong is replaced whole, leftovers go, links planted in
// the directory lead nowhere, and only one run works there at a time.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>

#include "manifest/manifest.hpp"
#include "output_tree.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::output_tree;
using testing::run_pak_slice;
using testing::slurp;

// The arguments of a bake with every input the tests have. Only --input and --output are needed to
// get past argument parsing, as the dotted namespace test below shows by passing just those two.
std::vector<std::string> all_inputs(const testing::TestWorld& world, const fs::path& out, const std::string& version) {
    return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", world.cell, "--eor-local",
            world.local, "--output", out, "--manifest-version", version};
}

// Sets an environment variable for the runs of one scope.
class ScopedVariable {
public:
    // Only the name's pointer is kept, so the name must outlive the object; setenv copies the
    // value. The destructor unsets the variable rather than restoring an earlier value, so scopes
    // for one name must not be nested.
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Where each schema keeps the shard of `text`.
fs::path shard_of(const std::string& version, std::string_view text) {
    // The digest is 64 hex digits. Schema 1 uses them all in one flat directory; otherwise the
    // first 32 name the file and the first two its directory, so a digest starting ab12 lies at
    // shards/ab/ab12....bin.
    const auto sha256 = manifest::sha256_hex(testing::text_bytes(text));
    if (version == "1") return fs::path("shards") / (sha256 + ".bin");
    return fs::path("shards") / sha256.substr(0, 2) / (sha256.substr(0, 32) + ".bin");
}

// Counting exactly one newline rules out both a second message and a message left without its line
// end.
void expect_one_error_line(const testing::RunResult& result) {
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST(Rebake, OverItsOwnOutputGivesTheTreeOfAFreshBake) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    // Set before the first bake, because the stamp goes into manifest.json and two bakes a second
    // apart would otherwise differ.
    const ScopedVariable stamp("SOURCE_DATE_EPOCH", "1700000000");
    for (const std::string version : {"1", "2"}) {
        SCOPED_TRACE("schema " + version);
        const auto fresh = directory / ("fresh" + version);
        const auto again = directory / ("again" + version);
        ASSERT_EQ(run_pak_slice(all_inputs(world, fresh, version)).status, 0);
        ASSERT_EQ(run_pak_slice(all_inputs(world, again, version)).status, 0);
        // Checked before any damage is done, so that a difference found after the re-bake comes
        // from the re-bake alone.
        EXPECT_EQ(output_tree(again), output_tree(fresh)) << "a fixed stamp makes two bakes byte-identical";

        // What a killed run or an older version leaves behind.
        { std::ofstream(again / shard_of(version, "core only"), std::ios::trunc) << "core onlX"; }  // right size
        { std::ofstream(again / shard_of(version, "an interior cell"), std::ios::trunc) << "short"; }
        // A nested directory with a file in it makes the cleanup prove that it removes leftovers
        // recursively.
        fs::create_directories(again / ".pak-slice-tmp/deeper");
        { std::ofstream(again / ".pak-slice-tmp/boot.tma.3") << "half"; }
        { std::ofstream(again / ".pak-slice-tmp/deeper/x") << "half"; }
        // Convention links are tested under schema 2 only. The new link is relative to its own
        // directory, so it points at shards/00/elsewhere.bin, which no bake writes. The old one
        // goes first because create_symlink fails on an existing name.
        if (version == "2") {
            fs::remove(again / "shards/eor-portal/0x0E000002.bin");
            fs::create_symlink("../00/elsewhere.bin", again / "shards/eor-portal/0x0E000002.bin");
        }
        const auto right_shard = again / shard_of(version, "landblock terrain");
        // Taken after the damage and before the re-bake. A file renamed into place with equal
        // bytes would pass the tree comparison, but it would have another inode.
        const auto right_shard_inode = testing::inode_of(right_shard);
        // Read for both schemas, but compared only under schema 2.
        const auto right_link_inode = testing::inode_of(again / "shards/eor-cell/0xA9B4FFFF.bin");

        const auto result = run_pak_slice(all_inputs(world, again, version));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // This also proves that shards are checked by content: "core onlX" has the same nine bytes
        // of length as "core only", so a size check would keep it.
        EXPECT_EQ(output_tree(again), output_tree(fresh));
        EXPECT_FALSE(fs::exists(again / ".pak-slice-tmp"));
        // What was right is kept as it was, not written again.
        EXPECT_EQ(testing::inode_of(right_shard), right_shard_inode);
        if (version == "2") {
            EXPECT_EQ(testing::inode_of(again / "shards/eor-cell/0xA9B4FFFF.bin"), right_link_inode);
        }
    }
}

TEST(Rebake, SourceDateEpochIsTheStampOrAnErrorBeforeAnythingIsCreated) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    // Both ends of the range, 253402300799 being the last second that has a four-digit year, and a
    // value with leading zeros, which must be read as decimal 1700000000 and not as octal.
    const std::vector<std::pair<const char*, const char*>> accepted = {
        {"0", "1970-01-01T00:00:00Z"}, {"253402300799", "9999-12-31T23:59:59Z"}, {"0001700000000", "2023-11-14T22:13:20Z"}};
    for (const auto& [value, stamp] : accepted) {
        SCOPED_TRACE(value);
        const ScopedVariable variable("SOURCE_DATE_EPOCH", value);
        // The directory is the same for each value, so the second and third runs are re-bakes
        // where only the stamp differs, and manifest.json must still be replaced.
        const auto out = directory / "accepted";
        ASSERT_EQ(run_pak_slice(all_inputs(world, out, "2")).status, 0);
        EXPECT_NE(slurp(out / "manifest.json").find(fmt::format("\"generated_at\": \"{}\"", stamp)), std::string::npos);
    }
    // Among these are signs, a leading space, a fraction, an exponent, the first second past the
    // range and a number too large for 64 bits, which must be refused and not wrap round into the
    // range.
    for (const char* value : {"", "-1", "+1", " 1", "1.0", "1e3", "253402300800", "99999999999999999999999", "soon"}) {
        SCOPED_TRACE(value);
        const ScopedVariable variable("SOURCE_DATE_EPOCH", value);
        const auto out = directory / "rejected";
        const auto result = run_pak_slice(all_inputs(world, out, "2"));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: Validation(\"SOURCE_DATE_EPOCH \\\"{}\\\" is not a whole number of "
                                          "seconds from 0 to 253402300799\")\n",
                                          value));
        // All the values share this path, so a directory created for one of them would fail the
        // later ones too.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(Rebake, ASecondBakeIntoALockedDirectoryFailsAtOnceAndWritesNothing) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    const auto out = directory / "out";
    fs::create_directories(out);
    // The lock is on the output directory itself, so no lock file is needed and the directory can
    // stay empty. O_CLOEXEC keeps this descriptor out of the program being run, which must meet
    // the lock through an open of its own.
    const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto result = run_pak_slice(all_inputs(world, out, "2"));
    ::close(held);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("Error: Validation(\"output dir \\\"{}\\\" is in use by another bake or prune\")\n",
                                      out.string()));
    // Not even the temporary directory may appear before the lock is held.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(run_pak_slice(all_inputs(world, out, "2")).status, 0) << "the lock goes with the process holding it";
}

// A link planted at any output path must lead nowhere: the run replaces a
// link standing for a file, refuses one standing for a directory, and
// never writes outside the output directory.
TEST(Rebake, LinksPlantedInTheOutputAreNeverFollowed) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    const auto outside = directory / "outside";
    fs::create_directories(outside / "dir");
    { std::ofstream(outside / "file") << "outside"; }
    // One snapshot serves all the cases, since no run may change anything out there.
    const auto outside_before = output_tree(outside);
    struct Planted {
        std::string version;
        fs::path path;     // under the output directory
        bool directory;    // stands where a directory belongs
    };
    // The parent_path() case is the two-digit prefix directory of a schema 2 shard.
    const std::vector<Planted> cases = {
        {"2", "manifest.json", false},
        {"1", "manifest.json", false},
        {"2", "boot.tma", false},
        {"2", "manifest/eor-portal.bin", false},
        {"2", shard_of("2", "core only"), false},
        {"1", shard_of("1", "core only"), false},
        {"2", shard_of("2", "core only").parent_path(), true},
        {"2", "shards/eor-portal", true},
        {"2", "manifest", true},
        {"2", "shards", true},
        {"1", "shards", true},
        {"2", ".pak-slice-tmp", true},
        {"2", "shards/eor-cell/0xA9B4FFFF.bin", false},
    };
    int index = 0;
    for (const auto& planted : cases) {
        SCOPED_TRACE(planted.path.string() + " schema " + planted.version);
        const auto out = directory / fmt::format("out{}", index++);
        // The parents are real directories, so the planted link is the only one on the path.
        fs::create_directories((out / planted.path).parent_path());
        // The targets exist, so a run that followed the link would succeed in writing there and
        // show up in the snapshot comparison.
        fs::create_symlink(planted.directory ? outside / "dir" : outside / "file", out / planted.path);

        const auto result = run_pak_slice(all_inputs(world, out, planted.version));
        EXPECT_EQ(output_tree(outside), outside_before);
        // A link at .pak-slice-tmp is left to the last branch: it counts as a leftover to clear,
        // not as a reason to refuse.
        if (planted.directory && planted.path != ".pak-slice-tmp") {
            expect_one_error_line(result);
            // The backslashes are part of the expected text, as the message is printed as a quoted
            // string with its inner quotes escaped. The path must be that of the link itself.
            EXPECT_NE(result.err.find(fmt::format("\\\"{}\\\": Too many levels of symbolic links",
                                                  (out / planted.path).string())),
                      std::string::npos)
                << result.err;
        } else if (planted.path.parent_path() == "shards/eor-cell") {
            // A convention link is a link: the planted one is replaced by one to the entry's shard.
            EXPECT_EQ(result.status, 0) << result.err;
            // lexically_relative turns shards/ab/ab12....bin into ab/ab12....bin, and the leading
            // .. makes it ../ab/ab12....bin, which resolves from shards/eor-cell.
            EXPECT_EQ(fs::read_symlink(out / planted.path), fs::path("..") / shard_of("2", "landblock terrain").lexically_relative("shards"));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            // This also holds when nothing is left at the path, as with the temporary directory
            // after a finished run.
            EXPECT_FALSE(fs::is_symlink(out / planted.path));
        }
    }
}

// The slug names a directory under shards, so "." would mean shards itself and ".." the output
// directory, mixing links with other files.
TEST(Rebake, ANamespaceWhoseSlugIsDotOrDotDotIsRefusedBeforeAnyLinkOrCatalog) {
    TempDir directory;
    for (const std::string label : {".", ".."}) {
        SCOPED_TRACE(label);
        const auto archive = directory / "dots.tma";
        // The second namespace is a valid one, so there is a link directory and a catalog that a
        // late refusal could leave behind.
        ASSERT_TRUE(dat::testing::write_tma(archive, {{label, 1, testing::text_bytes("dotted")},
                                                      {"eor/portal", 0x0E000002, testing::text_bytes("fixed")}}));
        const auto out = directory / ("out" + label);
        const auto result = run_pak_slice({"--input", archive, "--output", out});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: Validation(\"namespace \\\"{0}\\\" has the slug \\\"{0}\\\", which "
                                          "names no directory of its own\")\n",
                                          label));
        // Nothing is asked of the output directory itself or of plain shards, which may exist by
        // the time of the refusal.
        EXPECT_FALSE(fs::exists(out / "manifest"));
        EXPECT_FALSE(fs::exists(out / "shards/eor-portal"));
        EXPECT_FALSE(fs::exists(out / "manifest.json"));
    }
}

}  // namespace
}  // namespace pak::tools

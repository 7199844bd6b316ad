// The re-bake state: its file format, checked as outside input, and what a
// re-bake does with it: an unchanged world writes nothing, a changed input
// is read and lands, a touched one changes nothing, and any output that no
// longer matches the state (or a state that does not parse) leads to the
// full re-bake, which repairs the directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <thread>

#include "common/byte_writer.hpp"
#include "dat_testing/limited_child.hpp"
#include "manifest/digest.hpp"
#include "output_tree.hpp"
#include "rebake/rebake.hpp"
#include "rebake/state.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::output_tree;
using testing::run_pak_slice;
using testing::slurp;

// ---- the file format ----

RebakeState sample_state() {
    RebakeState state;
    state.schema = 2;
    state.boot_landblock = 0xA9B4;
    state.source_date_epoch = 1700000000;
    state.shard_count = 3;
    state.boot_cover_count = 1;
    state.distinct_shard_count = 2;
    state.labels = {"eor/cell", "eor/portal"};
    state.link_directories = {{"eor-cell", 11, 12, -13}, {"eor-portal", 14, 15, 16}};
    state.outputs = {{"manifest.json", 10, {1}}, {"manifest/eor-cell.bin", 20, {2}}, {"boot.tma", 30, {3}}};
    state.boot_files = {{"eor/cell", 0xA9B4FFFE, true, manifest::Digest32{4}},
                        {"eor/portal", 0x0E000002, true, std::nullopt},
                        {"eor/portal", 0x0E000007, false, manifest::Digest32{5}}};
    StateInput archive{InputRole::Archive, {1, 2, 3, 4, 5}, true, 0, {{0, 7, 100, {9}, 41}, {1, 2, 5, {8}}}};
    StateInput cell{InputRole::Cell, {6, 7, 8, -9, 10}, false, 22, {{0, 1, 0, {}}, {0, 2, 1, {7}}}};
    state.inputs = {archive, cell};
    return state;
}

// Puts the byte at offset + i into bits 8i and up, so the bytes 34 12 followed by six zeros give
// 0x1234. The caller must make sure that eight bytes follow `offset`.
std::uint64_t load_le_u64(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Replaces the checksum after an edit, so that the edit itself is what the decoder meets.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
    // The checksum is the last 32 bytes, a SHA-256 of everything before them. The input must hold
    // at least that many, or the subtraction wraps.
    bytes.resize(bytes.size() - 32);
    const auto checksum = manifest::Sha256().digest(bytes);
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
}

TEST(RebakeStateFile, KeepsEveryFieldThroughEncodingAndDecoding) {
    const RebakeState state = sample_state();
    const auto decoded = decode_rebake_state(encode_rebake_state(state));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->schema, 2u);
    EXPECT_EQ(decoded->boot_landblock, 0xA9B4u);
    EXPECT_EQ(decoded->source_date_epoch, std::optional<std::int64_t>(1700000000));
    EXPECT_EQ(decoded->shard_count, 3u);
    EXPECT_EQ(decoded->boot_cover_count, 1u);
    EXPECT_EQ(decoded->distinct_shard_count, 2u);
    EXPECT_EQ(decoded->labels, state.labels);
    EXPECT_EQ(decoded->link_directories, state.link_directories);
    EXPECT_EQ(decoded->boot_files, state.boot_files);
    ASSERT_EQ(decoded->outputs.size(), 3u);
    EXPECT_EQ(decoded->outputs[1].path, "manifest/eor-cell.bin");
    EXPECT_EQ(decoded->outputs[2].size, 30u);
    EXPECT_EQ(decoded->outputs[2].digest, state.outputs[2].digest);
    ASSERT_EQ(decoded->inputs.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(decoded->inputs[n].role, state.inputs[n].role);
        EXPECT_EQ(decoded->inputs[n].stat, state.inputs[n].stat);
        EXPECT_EQ(decoded->inputs[n].stat_trusted, state.inputs[n].stat_trusted);
        EXPECT_EQ(decoded->inputs[n].iteration, state.inputs[n].iteration);
        EXPECT_EQ(decoded->inputs[n].entries, state.inputs[n].entries);
    }
    RebakeState clock = state;
    clock.source_date_epoch.reset();
    EXPECT_EQ(decode_rebake_state(encode_rebake_state(clock))->source_date_epoch, std::nullopt);
}

TEST(RebakeStateFile, RefusesEveryDamageForItsOwnReason) {
    const auto good = encode_rebake_state(sample_state());
    // Where the body begins: magic, version, the lengths of head and entries.
    constexpr std::size_t BODY = 36;
    // schema, landblock, three counts, stamp presence and stamp, label count.
    constexpr std::size_t LABEL_COUNT = BODY + 4 + 4 + 8 + 8 + 8 + 1 + 8;
    // The head ends with the two sample inputs' fields: role, trust,
    // iteration, stat data, entry count.
    constexpr std::size_t INPUT_HEAD = 1 + 1 + 4 + 40 + 8;
    const std::uint64_t head_length = load_le_u64(good, 20);
    const std::uint64_t entry_bytes = load_le_u64(good, 28);
    const std::size_t head_end = BODY + static_cast<std::size_t>(head_length);
    const auto with = [&](auto edit) {
        auto bytes = good;
        edit(bytes);
        return bytes;
    };
    const auto encoded = [](auto edit) {
        RebakeState state = sample_state();
        edit(state);
        return encode_rebake_state(state);
    };
    const auto lengths_in_file_of = [&](std::uint64_t head, std::size_t length) {
        return fmt::format("a head of {} and entries of {} bytes in a file of {}", head, entry_bytes, length);
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "not a state file"},
        {"not a state file", with([](auto& b) { b[0] = 'P'; }), "not a state file"},
        {"a flipped byte", with([](auto& b) { b[BODY + 1] ^= 1; }), "checksum does not match"},
        // A count the checksum does not vouch for is never used: the checksum is what fails.
        {"a label count beyond the file, not resealed",
         with([&](auto& b) { put_le_at<std::uint32_t>(b, LABEL_COUNT, 0xFFFFFFFF); }), "checksum does not match"},
        {"cut short", with([](auto& b) { b.resize(b.size() - 1); }), lengths_in_file_of(head_length, good.size() - 1)},
        {"one byte more", with([](auto& b) { b.push_back(0); }), lengths_in_file_of(head_length, good.size() + 1)},
        {"another format version", resealed(with([](auto& b) { b[16] = 1; })), "format version 1"},
        {"a head longer than the file", resealed(with([](auto& b) { put_le_at<std::uint64_t>(b, 20, 1u << 20); })),
         lengths_in_file_of(1u << 20, good.size())},
        {"a label count beyond the file",
         resealed(with([&](auto& b) { put_le_at<std::uint32_t>(b, LABEL_COUNT, 0xFFFFFFFF); })),
         "label count 4294967295 is more than the file holds"},
        {"labels out of order", resealed(with([&](auto& b) { b[LABEL_COUNT + 4 + 2] = 'z'; })), "labels out of order"},
        {"more labels than entries",
         encoded([](RebakeState& state) {
             state.labels.push_back("eor/zz");
             state.labels.push_back("eor/zzz");
             state.inputs.pop_back();
         }),
         "label count 4 is more than the 2 entries name"},
        {"an output path outside the release", resealed(with([&](auto& b) {
             const std::string path = "manifest.json";
             const auto at = std::search(b.begin(), b.end(), path.begin(), path.end());
             *at = '.';
             *(at + 1) = '.';
             *(at + 2) = '/';
         })),
         "output file path outside the release"},
        {"an entry count beyond the file", resealed(with([&](auto& b) {
             put_le_at<std::uint64_t>(b, head_end - 2 * INPUT_HEAD + INPUT_HEAD - 8, 0xFFFFFFFFFFFF);
         })),
         "entry counts are more than the file holds"},
        {"entry counts that leave records over",
         resealed(with([&](auto& b) { put_le_at<std::uint64_t>(b, head_end - 8, 1); })),
         "entry counts and the file disagree"},
        {"a link directory outside shards/", resealed(with([&](auto& b) {
             // The name with its length before it: not the catalog's path.
             const std::string name = std::string("\x08\x00", 2) + "eor-cell";
             const auto at = std::search(b.begin() + BODY, b.end(), name.begin(), name.end());
             *(at + 2 + 3) = '/';
         })),
         "link directory name outside shards/"},
        {"entries out of order",
         encoded([](RebakeState& state) { std::swap(state.inputs[0].entries[0], state.inputs[0].entries[1]); }),
         "entry 1 is out of order"},
        {"an entry naming no label", encoded([](RebakeState& state) { state.inputs[1].entries[0].label = 2; }),
         "entry 0 names label 2"},
        {"inputs out of order", encoded([](RebakeState& state) { std::swap(state.inputs[0], state.inputs[1]); }),
         "inputs out of order"},
        {"boot pack files out of order",
         encoded([](RebakeState& state) { state.boot_files[2].file_id = state.boot_files[1].file_id; }),
         "boot pack files out of order"},
    };
    for (const Case& damage : cases) {
        SCOPED_TRACE(damage.name);
        const auto decoded = decode_rebake_state(damage.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), damage.error);
    }
}

// A damaged state is refused by its checksum before any count it gives is
// used: here one input's 700,000 entries, which decoded take some 39 MB.
TEST(RebakeStateFile, ADamagedStateIsRefusedBeforeItsCountsTakeMemory) {
    if (!dat::testing::RESIDENT_MEMORY_IS_THE_PROGRAMS) GTEST_SKIP() << "resident memory is the sanitizer's here";
    TempDir directory;
    const fs::path path = directory / "state";
    {
        RebakeState state = sample_state();
        state.inputs.pop_back();
        std::vector<StateEntry>& entries = state.inputs[0].entries;
        entries.resize(700'000);
        for (std::uint32_t n = 0; n < entries.size(); ++n) entries[n] = StateEntry{0, n, 1, {}};
        std::vector<std::uint8_t> bytes = encode_rebake_state(state);
        bytes.back() ^= 1;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    const std::uint64_t length = fs::file_size(path);
    const std::string report = dat::testing::run_limited([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto state = read_rebake_state_from(fd, length);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        ::close(fd);
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        return fmt::format("{}, {}", state ? "decoded" : state.error(),
                           grown_kib < 8 * 1024 ? "within 8 MiB" : fmt::format("{} KiB more resident", grown_kib));
    });
    EXPECT_EQ(report, "checksum does not match, within 8 MiB");
}

// ---- re-bakes ----

struct Inputs {
    testing::TestWorld world;
    std::vector<std::string> arguments(const fs::path& out, const std::string& schema) const {
        // The order matters to a later test: the output path is third from the end, and that test
        // replaces it by its position.
        return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", world.cell, "--eor-local",
                world.local, "--output", out, "--manifest-version", schema};
    }
};

// The test world, written long enough before the first bake that its stat
// data are trusted.
Inputs settled_world(const fs::path& directory) {
    Inputs inputs{testing::write_test_world(directory)};
    // Without this pause the first state could record the inputs as untrusted, and the tests that
    // expect a run to read nothing would depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return inputs;
}

// Every entry of the directory with its inode and modification time.
std::map<std::string, std::pair<ino_t, std::int64_t>> stat_snapshot(const fs::path& root) {
    std::map<std::string, std::pair<ino_t, std::int64_t>> snapshot;
    // Uses lstat so that a link is recorded itself, not the shard it points to.
    const auto add = [&](const fs::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        // Paths are taken relative to the parent so that the root has a name of its own in the
        // map.
        snapshot[fs::relative(path, root.parent_path()).string()] = {
            status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
    };
    // The root counts too: creating or removing an entry directly inside it, even a temporary one,
    // changes its modification time.
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
    return snapshot;
}

// The tests tell the paths of a re-bake apart by messages in `err`, so the log level is set to
// info for the run.
testing::RunResult logged_bake(const std::vector<std::string>& arguments) {
    return run_pak_slice(arguments, fs::current_path(), [] { ::setenv("PAK_SLICE_LOG", "info", 1); });
}

// Judges by the log text, so the result should come from logged_bake. If the wording of that
// message changes, this has to change with it.
bool took_full_path(const testing::RunResult& result) {
    return result.err.find("re-bake: full") != std::string::npos;
}

// Runs the separate CDN binary over the directory, as a second opinion that does not rest on
// comparing two bakes.
testing::RunResult verify(const fs::path& out) {
    return testing::run_binary(PAK_CDN_BIN, {"verify", out.string()});
}

// Fixes the release stamp for every bake started in a test. Without it two bakes could carry
// different clock times, and their manifests would not compare equal byte for byte. The destructor
// removes the variable again, also after a test that has set another stamp, so nothing carries
// over into the next test.
class StampedRun : public ::testing::Test {
protected:
    StampedRun() { ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1); }
    ~StampedRun() override { ::unsetenv("SOURCE_DATE_EPOCH"); }
    TempDir directory;
};

using StateRebake = StampedRun;

TEST_F(StateRebake, AnUnchangedWorldWritesNothingAndReportsTheSameSummary) {
    const Inputs inputs = settled_world(directory.path());
    for (const std::string schema : {"1", "2"}) {
        SCOPED_TRACE("schema " + schema);
        const auto out = directory / ("out" + schema);
        const auto first = run_pak_slice(inputs.arguments(out, schema));
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_TRUE(fs::is_regular_file(out / ".pak-slice-state"));
        // Taken after the first bake and before the second, so any file written, replaced or
        // removed by the second run shows as a changed inode, time or entry.
        const auto before = stat_snapshot(out);

        const auto again = logged_bake(inputs.arguments(out, schema));
        EXPECT_EQ(again.status, 0) << again.err;
        // The summary must be the same text even though the second run has done none of the work
        // it describes.
        EXPECT_EQ(again.out, first.out);
        EXPECT_NE(again.err.find("every input unchanged, nothing to write"), std::string::npos) << again.err;
        EXPECT_EQ(stat_snapshot(out), before);
    }
}

TEST_F(StateRebake, AChangedInputIsReadAndATouchedOneChangesNothingButTheState) {
    const Inputs inputs = settled_world(directory.path());
    for (const std::string schema : {"1", "2"}) {
        SCOPED_TRACE("schema " + schema);
        const auto out = directory / ("out" + schema);
        ASSERT_EQ(run_pak_slice(inputs.arguments(out, schema)).status, 0);

        // Touched, not changed: read once, and only the state is written again.
        const auto manifest_inode = testing::inode_of(out / "manifest.json");
        const auto boot_inode = testing::inode_of(out / "boot.tma");
        fs::last_write_time(inputs.world.portal, fs::file_time_type::clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto touched = logged_bake(inputs.arguments(out, schema));
        EXPECT_EQ(touched.status, 0) << touched.err;
        EXPECT_NE(touched.err.find("the inputs read hold what they held"), std::string::npos) << touched.err;
        EXPECT_EQ(testing::inode_of(out / "manifest.json"), manifest_inode);
        EXPECT_EQ(testing::inode_of(out / "boot.tma"), boot_inode);
        // The new stat data are trusted: the next run reads nothing.
        EXPECT_NE(logged_bake(inputs.arguments(out, schema)).err.find("every input unchanged"), std::string::npos);

        // A changed local DAT file: read, and its changes land as a fresh bake has them.
        Inputs changed = inputs;
        changed.world.local = directory / ("local-changed" + schema + ".dat");
        (void)dat::testing::write_dat(changed.world.local, {.block_size = 1024, .master_map_id = 34},
                                      {{0x21000001, testing::text_bytes("a new local file"), {}},
                                       {0x21000002, testing::text_bytes("another"), {}}})
            .value();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto unchanged_shard = testing::shard_file_path(
            out, std::stoul(schema), manifest::Sha256().digest(testing::text_bytes("landblock terrain")));
        const auto shard_inode = testing::inode_of(unchanged_shard);
        const auto result = logged_bake(changed.arguments(out, schema));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(took_full_path(result)) << result.err;
        const auto fresh = directory / ("fresh" + schema);
        ASSERT_EQ(run_pak_slice(changed.arguments(fresh, schema)).status, 0);
        // The previous release's files stay beside the new one's, as a full re-bake leaves them.
        const auto full = directory / ("full" + schema);
        ASSERT_EQ(run_pak_slice(inputs.arguments(full, schema)).status, 0);
        auto forced = changed.arguments(full, schema);
        forced.push_back("--full");
        ASSERT_EQ(run_pak_slice(forced).status, 0);
        EXPECT_EQ(output_tree(out), output_tree(full));
        EXPECT_EQ(slurp(out / "manifest.json"), slurp(fresh / "manifest.json"));
        EXPECT_EQ(slurp(out / "boot.tma"), slurp(fresh / "boot.tma"));
        EXPECT_EQ(testing::inode_of(unchanged_shard), shard_inode) << "an unchanged input's shard is not written";
        EXPECT_EQ(testing::inode_of(out / "boot.tma"), boot_inode) << "nothing the boot pack holds or walks changed";
        EXPECT_EQ(verify(out).status, 0) << verify(out).out;
    }
}

// ---- inputs changed while they were read ----

TEST(StatSettled, TrustsStatDataOnlyWhenBothTimesAreMoreThanATenthOfASecondOld) {
    constexpr std::int64_t MS = 1'000'000;
    constexpr std::int64_t HOUR = 3'600'000 * MS;
    constexpr std::int64_t TAKEN = 1'700'000'000'000'000'000;
    const auto times = [](std::int64_t modified, std::int64_t changed) { return InputStat{1, 2, 3, modified, changed}; };
    struct Case {
        const char* name;
        InputStat stat;
        bool settled;
    };
    const std::vector<Case> cases = {
        {"both an hour old", times(TAKEN - HOUR, TAKEN - HOUR), true},
        {"both just over 100 ms old", times(TAKEN - 100 * MS - 1, TAKEN - 100 * MS - 1), true},
        {"modified 100 ms before", times(TAKEN - 100 * MS, TAKEN - HOUR), false},
        {"modified 2 ms before", times(TAKEN - 2 * MS, TAKEN - HOUR), false},
        {"status changed 100 ms before", times(TAKEN - HOUR, TAKEN - 100 * MS), false},
        {"modified after the stat data were taken", times(TAKEN + MS, TAKEN - HOUR), false},
        {"modified an hour ahead", times(TAKEN + HOUR, TAKEN - HOUR), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(stat_settled(test.stat, TAKEN), test.settled);
    }
}

// The rule as a bake applies it, with modification times set outright: a
// time ahead of the bake's stat data stands for a change while it read.
TEST_F(StateRebake, AnInputWhoseTimesAreTooRecentIsReadByEveryBakeUntilTheyAreOld) {
    const Inputs inputs = settled_world(directory.path());
    const auto out = directory / "out";
    ASSERT_EQ(run_pak_slice(inputs.arguments(out, "2")).status, 0);
    const auto read_again = [&] {
        const auto result = logged_bake(inputs.arguments(out, "2"));
        EXPECT_EQ(result.status, 0) << result.err;
        return result.err.find("the inputs read hold what they held") != std::string::npos;
    };
    const auto now = fs::file_time_type::clock::now();

    fs::last_write_time(inputs.world.portal, now + std::chrono::minutes(1));
    EXPECT_TRUE(read_again()) << "new stat data";
    EXPECT_TRUE(read_again()) << "stat data too recent to be trusted";

    fs::last_write_time(inputs.world.portal, now - std::chrono::minutes(1));
    // The status-change time, which only the clock sets, old enough too.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(read_again()) << "new stat data";
    const auto settled = logged_bake(inputs.arguments(out, "2"));
    EXPECT_NE(settled.err.find("every input unchanged"), std::string::npos) << settled.err;
}

// A changed input that reaches the boot pack, through a file it keeps or
// one its walk looked for and did not find, builds it again.
TEST_F(StateRebake, TheBootPackIsBuiltAgainWhenAFileItKeepsOrLookedForChanges) {
    const Inputs inputs = settled_world(directory.path());
    const testing::Bytes palette = dat::testing::pattern_bytes(300, 3, false);
    const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> changes = {
        // The surface names the palette 0x04000001, which no input held.
        {"the archive now holds a palette the boot pack keeps",
         [&](Inputs& changed) {
             changed.world.archive = directory / "core-changed.tma";
             (void)dat::testing::write_tma(changed.world.archive,
                                           {{"tessmarrow/core", 2, testing::text_bytes("core only")},
                                            {"eor/portal", 0x04000001, palette}})
                 .value();
         }},
        {"the cell DAT's landblock terrain changed",
         [&](Inputs& changed) {
             changed.world.cell = directory / "cell-changed.dat";
             (void)dat::testing::write_dat(
                 changed.world.cell, {.block_size = 64, .master_map_id = 22},
                 {{0xA9B4FFFE, testing::landblock_info(0xA9B4FFFE, {0x01000001}), {}},
                  {0xA9B4FFFF, testing::text_bytes("other terrain"), {}}})
                 .value();
         }},
    };
    for (const std::string schema : {"1", "2"}) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE("schema " + schema + ": " + name);
            const auto out = directory / "out";
            const auto fresh = directory / "fresh";
            fs::remove_all(out);
            fs::remove_all(fresh);
            ASSERT_EQ(run_pak_slice(inputs.arguments(out, schema)).status, 0);
            const std::string before = slurp(out / "boot.tma");
            Inputs changed = inputs;
            change(changed);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));

            const auto result = logged_bake(changed.arguments(out, schema));
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_FALSE(took_full_path(result)) << result.err;
            ASSERT_EQ(run_pak_slice(changed.arguments(fresh, schema)).status, 0);
            EXPECT_TRUE(slurp(out / "boot.tma") != before) << "the boot pack was not built again";
            EXPECT_EQ(slurp(out / "boot.tma"), slurp(fresh / "boot.tma"));
            EXPECT_EQ(slurp(out / "manifest.json"), slurp(fresh / "manifest.json"));
            // And the state now describes the new boot pack: unchanged, the next run writes nothing.
            EXPECT_NE(logged_bake(changed.arguments(out, schema)).err.find("every input unchanged"), std::string::npos);
        }
    }
}

// What each damage does to a baked directory (schema 2 unless it says 1),
// and the part of the log line of the full re-bake that says why.
struct Damage {
    std::string name;
    std::function<void(const fs::path& out)> apply;
    std::string reason;
    std::string schema = "2";
};

// Truncates and rewrites the file in place. Opening a path that is a link would write to the
// link's target.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The line that says why a bake took the full path; empty when it did not.
std::string full_path_line(const std::string& log) {
    const auto begin = log.find("re-bake: full");
    if (begin == std::string::npos) return "";
    return log.substr(begin, log.find('\n', begin) - begin);
}

TEST_F(StateRebake, OutputThatNoLongerMatchesTheStateTakesTheFullPathWhichRepairsIt) {
    const Inputs inputs = settled_world(directory.path());
    // The landblock's terrain is read back for the boot pack, checked against
    // its digest; the core file is trusted by its name and size alone.
    const auto terrain = manifest::Sha256().digest(testing::text_bytes("landblock terrain"));
    const auto core = manifest::Sha256().digest(testing::text_bytes("core only"));
    const auto unmatched = [](const std::string& what) { return "the output does not match the state: " + what; };
    const auto missing = [&](std::uint32_t schema, const manifest::Digest32& digest) {
        return unmatched(testing::shard_file_path("", schema, digest).string() + " is missing or has another size");
    };
    const std::string missing_link = unmatched("shards/eor-cell/0xA9B4FFFF.bin is missing or has another size");
    const std::vector<Damage> damages = {
        {"a deleted shard", [&](const fs::path& out) { fs::remove(testing::shard_file_path(out, 2, terrain)); },
         missing(2, terrain)},
        {"a deleted schema 1 shard", [&](const fs::path& out) { fs::remove(testing::shard_file_path(out, 1, terrain)); },
         missing(1, terrain), "1"},
        {"a truncated shard", [&](const fs::path& out) { fs::resize_file(testing::shard_file_path(out, 2, core), 3); },
         missing(2, core)},
        {"a truncated schema 1 shard", [&](const fs::path& out) {
             fs::resize_file(testing::shard_file_path(out, 1, core), 3);
         }, missing(1, core), "1"},
        // The listing shows the name; only the look-up tells what stands there.
        {"a shard replaced by a link to its bytes", [&](const fs::path& out) {
             const fs::path shard = testing::shard_file_path(out, 2, core);
             fs::rename(shard, out.parent_path() / "core-bytes");
             fs::create_symlink(out.parent_path() / "core-bytes", shard);
         }, missing(2, core)},
        // The boot pack reads the landblock files from memory: they are read
        // back, and checked, before the state is trusted.
        {"a landblock shard holding other bytes of its size", [&](const fs::path& out) {
             write_text(testing::shard_file_path(out, 2, terrain), "landblock terraiN");
         }, "holds other bytes than when this run compared it"},
        {"a removed link", [](const fs::path& out) { fs::remove(out / "shards/eor-cell/0xA9B4FFFF.bin"); }, missing_link},
        // A link directory whose times are those the state recorded is not
        // listed: its status-change time, which no one can set, tells.
        {"a removed link, the directory's modification time put back", [](const fs::path& out) {
             const fs::path links = out / "shards/eor-cell";
             const auto modified = fs::last_write_time(links);
             fs::remove(links / "0xA9B4FFFF.bin");
             fs::last_write_time(links, modified);
         }, missing_link},
        {"a link replaced by a file", [](const fs::path& out) {
             fs::remove(out / "shards/eor-cell/0xA9B4FFFF.bin");
             write_text(out / "shards/eor-cell/0xA9B4FFFF.bin", "not a link");
         }, missing_link},
        {"a changed catalog", [](const fs::path& out) {
             std::string catalog = slurp(out / "manifest/eor-cell.bin");
             catalog.back() = static_cast<char>(catalog.back() ^ 1);
             write_text(out / "manifest/eor-cell.bin", catalog);
         }, unmatched("manifest/eor-cell.bin has changed")},
        {"a changed boot pack", [](const fs::path& out) { write_text(out / "boot.tma", "TMA"); },
         unmatched("boot.tma has changed")},
        {"a garbled state", [](const fs::path& out) {
             std::string state = slurp(out / ".pak-slice-state");
             state[state.size() / 2] = static_cast<char>(state[state.size() / 2] ^ 0x40);
             write_text(out / ".pak-slice-state", state);
         }, "no state to use: checksum does not match"},
        {"a state cut short", [](const fs::path& out) { fs::resize_file(out / ".pak-slice-state", 40); },
         "no state to use: not a state file"},
        // A run killed while writing the state leaves its part in the
        // temporary directory, the previous state removed.
        {"a state left half written", [](const fs::path& out) {
             const std::string state = slurp(out / ".pak-slice-state");
             fs::remove(out / ".pak-slice-state");
             fs::create_directories(out / ".pak-slice-tmp");
             write_text(out / ".pak-slice-tmp/.pak-slice-state.9", state.substr(0, state.size() / 2));
         }, "no state to use: No such file or directory"},
        {"a directory at the state's name", [](const fs::path& out) {
             fs::remove(out / ".pak-slice-state");
             fs::create_directories(out / ".pak-slice-state");
         }, "no state to use: Is a directory"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const auto out = directory / "out";
        const auto fresh = directory / "fresh";
        fs::remove_all(out);
        fs::remove_all(fresh);
        ASSERT_EQ(run_pak_slice(inputs.arguments(fresh, damage.schema)).status, 0);
        ASSERT_EQ(run_pak_slice(inputs.arguments(out, damage.schema)).status, 0);
        damage.apply(out);

        const auto result = logged_bake(inputs.arguments(out, damage.schema));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(full_path_line(result.err).find(damage.reason), std::string::npos) << result.err;
        EXPECT_EQ(output_tree(out), output_tree(fresh));
        EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
        const auto verified = verify(out);
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find(", 0 problems, 0 notes\n"), std::string::npos) << verified.out;
    }
}

TEST_F(StateRebake, ItTrustsAShardByNameAndSizeUnlessAskedForTheFullPath) {
    const Inputs inputs = settled_world(directory.path());
    const auto out = directory / "out";
    ASSERT_EQ(run_pak_slice(inputs.arguments(out, "2")).status, 0);
    // This shard is not one of the landblock files that are read back for the boot pack, so a
    // change that keeps its size goes unnoticed on the short path.
    const auto core = testing::shard_file_path(out, 2, manifest::Sha256().digest(testing::text_bytes("core only")));
    write_text(core, "core onlX");  // the same size

    EXPECT_FALSE(took_full_path(logged_bake(inputs.arguments(out, "2"))));
    // The short path must also leave the damaged bytes as they are. Only the run with --full,
    // below, restores them.
    EXPECT_EQ(slurp(core), "core onlX") << "damage inside a shard is for verify and --full";
    auto arguments = inputs.arguments(out, "2");
    arguments.push_back("--full");
    const auto full = logged_bake(arguments);
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_TRUE(took_full_path(full));
    EXPECT_EQ(slurp(core), "core only");
}

// Each shard-named entry of `directory` by name, with where it came in the listing.
std::map<std::string, std::uint32_t> listing_places(const fs::path& directory) {
    std::map<std::string, std::uint32_t> places;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return places;
    std::uint32_t place = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.ends_with(".bin") && (name.size() == 36 || name.size() == 68)) places[std::string(name)] = place++;
    }
    ::closedir(listing);
    return places;
}

RebakeState state_of(const fs::path& out) {
    const std::string bytes = slurp(out / ".pak-slice-state");
    auto state = decode_rebake_state(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(state) << state.error();
    return state ? std::move(*state) : RebakeState{};
}

TEST_F(StateRebake, TheStateRecordsWhereEachShardCameInItsListingAndAWrongPlaceCostsOnlyTime) {
    const Inputs inputs = settled_world(directory.path());
    for (const std::string schema : {"1", "2"}) {
        SCOPED_TRACE("schema " + schema);
        const auto out = directory / ("out" + schema);
        ASSERT_EQ(run_pak_slice(inputs.arguments(out, schema)).status, 0);
        RebakeState state = state_of(out);
        std::size_t placed = 0;
        for (const StateInput& input : state.inputs) {
            for (const StateEntry& entry : input.entries) {
                const fs::path shard = testing::shard_file_path(out, state.schema, entry.digest);
                if (!fs::exists(shard)) continue;
                EXPECT_EQ(entry.place, listing_places(shard.parent_path()).at(shard.filename().string()));
                ++placed;
            }
        }
        EXPECT_GT(placed, 5u);

        // Places backwards, beyond any listing or unknown: the same answers.
        std::uint32_t wrong = 0;
        for (StateInput& input : state.inputs) {
            for (StateEntry& entry : input.entries) {
                const std::uint32_t choices[] = {1000 - wrong, NOT_LISTED, NOT_LISTED - 1};
                entry.place = choices[wrong++ % 3];
            }
        }
        const std::vector<std::uint8_t> bytes = encode_rebake_state(state);
        write_text(out / ".pak-slice-state", std::string(bytes.begin(), bytes.end()));
        const auto again = logged_bake(inputs.arguments(out, schema));
        EXPECT_FALSE(took_full_path(again)) << again.err;
        EXPECT_NE(again.err.find("every input unchanged"), std::string::npos) << again.err;
        fs::remove(testing::shard_file_path(out, state.schema,
                                            manifest::Sha256().digest(testing::text_bytes("landblock terrain"))));
        EXPECT_TRUE(took_full_path(logged_bake(inputs.arguments(out, schema))));
    }
}

TEST_F(StateRebake, AnotherSchemaBootLandblockOrStampIsAFullOrNewRelease) {
    const Inputs inputs = settled_world(directory.path());
    const auto out = directory / "out";
    // Appends two arguments after the common ones, which moves the output path from third to fifth
    // from the end.
    auto with_landblock = [&](const std::string& schema, const std::string& landblock) {
        auto arguments = inputs.arguments(out, schema);
        arguments.insert(arguments.end(), {"--boot-landblock", landblock});
        return arguments;
    };
    ASSERT_EQ(run_pak_slice(with_landblock("2", "0xA9B4")).status, 0);
    // Each step differs from the one before in one setting: schema, schema, landblock, landblock.
    // The last step returns to schema 2 and 0xA9B4, so that the bake after the loop differs in its
    // stamp alone.
    for (const auto& [schema, landblock] : std::vector<std::pair<std::string, std::string>>{
             {"1", "0xA9B4"}, {"2", "0xA9B4"}, {"2", "0x0101"}, {"2", "0xA9B4"}}) {
        SCOPED_TRACE(schema + " " + landblock);
        const auto result = logged_bake(with_landblock(schema, landblock));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("the schema or the boot landblock differs"), std::string::npos) << result.err;
        const auto fresh = directory / ("fresh" + schema + landblock);
        auto arguments = with_landblock(schema, landblock);
        // Sends the same bake to another directory. Counting from the end, the landblock, its
        // flag, the schema and its flag come first, then the output path.
        arguments[arguments.size() - 5] = fresh.string();
        ASSERT_EQ(run_pak_slice(arguments).status, 0);
        // `out` also holds files of the earlier releases, so the comparison is limited to the two
        // files that describe the current one.
        EXPECT_EQ(slurp(out / "manifest.json"), slurp(fresh / "manifest.json"));
        EXPECT_EQ(slurp(out / "boot.tma"), slurp(fresh / "boot.tma"));
    }
    // Another stamp: nothing read, the release written again with it.
    ::setenv("SOURCE_DATE_EPOCH", "1800000000", 1);
    // The schema and landblock match the state again, so the short path is open and only the stamp
    // differs.
    const auto restamped = logged_bake(with_landblock("2", "0xA9B4"));
    EXPECT_EQ(restamped.status, 0) << restamped.err;
    EXPECT_FALSE(took_full_path(restamped)) << restamped.err;
    // 1800000000 seconds are 20833 whole days and 28800 seconds, which is eight hours into 15
    // January 2027.
    EXPECT_NE(slurp(out / "manifest.json").find("2027-01-15T08:00:00Z"), std::string::npos);
    EXPECT_EQ(verify(out).status, 0);
}

}  // namespace
}  // namespace pak::tools

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/file_io.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file_io_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        auto opened = open_directory(root_);
        ASSERT_TRUE(opened);
        directory_ = std::move(*opened);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string contents(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void write_text(const char* name, std::string_view text) const {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

    fs::path root_;
    UniqueFd directory_;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(FileIo, WrittenFilesReadBackWholeAndShortReadsFail) {
    ASSERT_TRUE(write_file_at(directory_.get(), "a.bin", bytes_of("first version")));
    ASSERT_TRUE(write_file_at(directory_.get(), "a.bin", bytes_of("second")));  // truncates
    EXPECT_EQ(contents(root_ / "a.bin"), "second");
    const auto read = read_file(root_ / "a.bin");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "second");

    auto file = open_read(root_ / "a.bin");
    ASSERT_TRUE(file);
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_TRUE(read_exact_at(file->get(), buffer, 2));
    const auto past_end = read_exact_at(file->get(), buffer, 3);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().display(), "failed to fill whole buffer");
}

TEST_F(FileIo, ExclusiveCreationRefusesAnExistingName) {
    ASSERT_TRUE(write_file_at(directory_.get(), "a.bin", bytes_of("kept"), CreateMode::Exclusive));
    const auto again = write_file_at(directory_.get(), "a.bin", bytes_of("lost"), CreateMode::Exclusive);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "File exists (os error 17)");
    EXPECT_EQ(contents(root_ / "a.bin"), "kept");
}

TEST_F(FileIo, ReplacingRenamesOverTheFinalNameAndNeverFollowsALink) {
    fs::create_directory(root_ / "tmp");
    auto temporary = open_directory_at(directory_.get(), "tmp");
    ASSERT_TRUE(temporary);
    std::ofstream(root_ / "outside") << "not to be touched";
    fs::create_symlink(root_ / "outside", root_ / "linked.bin");

    ASSERT_TRUE(replace_file_at(temporary->get(), "t1", directory_.get(), "linked.bin", bytes_of("new")));
    EXPECT_FALSE(fs::is_symlink(root_ / "linked.bin"));
    EXPECT_EQ(contents(root_ / "linked.bin"), "new");
    EXPECT_EQ(contents(root_ / "outside"), "not to be touched");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

    // A directory at the final name: the rename fails and the temporary goes.
    fs::create_directory(root_ / "in_the_way");
    const auto blocked = replace_file_at(temporary->get(), "t2", directory_.get(), "in_the_way", bytes_of("x"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(root_ / "in_the_way"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(FileIo, DirectoriesAcceptAnExistingDirectoryAndRefuseAFile) {
    EXPECT_TRUE(pak::create_directories(root_ / "a/b/c"));
    EXPECT_TRUE(pak::create_directories(root_ / "a/b/c"));
    EXPECT_TRUE(make_directory_at(directory_.get(), "a"));
    EXPECT_TRUE(make_directory_at(directory_.get(), "d"));
    EXPECT_TRUE(fs::is_directory(root_ / "d"));

    std::ofstream(root_ / "file") << "x";
    for (const auto& made : {pak::create_directories(root_ / "file"), pak::create_directories(root_ / "file/below"),
                             make_directory_at(directory_.get(), "file")}) {
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().display() == "File exists (os error 17)" ||
                    made.error().display() == "Not a directory (os error 20)")
            << made.error().display();
    }
}

// Small entries are compared with one read asking for a byte more than they
// hold; larger ones after a status call. Either way only a regular file of
// exactly the entry's bytes is the same.
TEST_F(FileIo, ComparingAnEntryWithTheBytesItShouldHold) {
    const std::string small = "shard bytes";
    const std::string large(70000, 'x');
    write_text("small", small);
    write_text("small-changed", "shard bytex");
    write_text("small-longer", small + "!");
    write_text("small-shorter", small.substr(1));
    write_text("large", large);
    write_text("large-changed", large.substr(1) + "y");
    write_text("empty", "");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(root_ / "directory");
    fs::create_symlink("small", root_ / "link");
    struct Case {
        const char* name;
        std::string_view bytes;
        Comparison expected;
    };
    const std::vector<Case> cases = {
        {"small", small, Comparison::Same},
        {"small-changed", small, Comparison::Different},
        {"small-longer", small, Comparison::Different},
        {"small-shorter", small, Comparison::Different},
        {"large", large, Comparison::Same},
        {"large-changed", large, Comparison::Different},
        {"empty", "", Comparison::Same},
        {"small", "", Comparison::Different},
        {"fifo", "", Comparison::Different},
        {"fifo", small, Comparison::Different},
        {"directory", small, Comparison::Directory},
        {"directory", "", Comparison::Directory},
        {"link", small, Comparison::Different},
        {"missing", small, Comparison::Missing},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.name << " against " << test.bytes.size() << " bytes");
        const auto comparison = compare_file_at(directory_.get(), test.name, bytes_of(test.bytes));
        ASSERT_TRUE(comparison) << comparison.error().display();
        EXPECT_EQ(*comparison, test.expected);
    }
}

// Checking a shard file on a re-bake must not dirty its inode: with relatime
// a file read since it was last written would otherwise get a new access time.
TEST_F(FileIo, ComparingAnEntryLeavesItsAccessTimeAlone) {
    write_text("shard", "shard bytes");
    const std::string path = (root_ / "shard").string();
    const struct timespec times[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto comparison = compare_file_at(directory_.get(), "shard", bytes_of("shard bytes"));
    ASSERT_TRUE(comparison) << comparison.error().display();
    EXPECT_EQ(*comparison, Comparison::Same);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1'000'000'000);
}

}  // namespace
}  // namespace pak

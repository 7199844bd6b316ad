#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pak

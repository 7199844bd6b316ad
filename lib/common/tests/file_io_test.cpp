#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/file_comparer.hpp"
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

TEST_F(FileIo, WalksLinksAsThemselvesAndStopsBelowTheDepthGiven) {
    fs::create_directories(root_ / "top/deeper/deepest");
    write_text("top/deeper/file", "x");
    fs::create_directory_symlink(root_ / "top/deeper", root_ / "top/link");
    fs::create_directory_symlink("deeper", root_ / "top/inside");
    auto top = open_directory_beneath(directory_.get(), "top", true);
    ASSERT_TRUE(top);

    const auto walked = walk_directory_at(top->get(), "top", 2);
    ASSERT_TRUE(walked);
    std::vector<std::pair<std::string, EntryStatus::Kind>> listed;
    for (const DirectoryEntry& entry : *walked) listed.emplace_back(entry.name, entry.kind);
    using Kind = EntryStatus::Kind;
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, Kind>>{{"top/inside", Kind::Link},
                                                                 {"top/link", Kind::Link},
                                                                 {"top/deeper/file", Kind::Regular},
                                                                 {"top/deeper/deepest", Kind::Directory},
                                                                 {"top/deeper", Kind::Directory}}));

    const auto too_deep = walk_directory_at(top->get(), "", 1);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().path, "deeper/deepest");
    EXPECT_EQ(too_deep.error().error.display(), "nested more than 1 levels deep");

    EXPECT_EQ(read_link_at(top->get(), "link", 4096).value(), (root_ / "top/deeper").string());
    EXPECT_EQ(read_link_at(top->get(), "link", 3).value(), root_.string().substr(0, 3));
    EXPECT_TRUE(read_link_at(top->get(), "deeper", 16).error().is_os(EINVAL));
    // A link is followed while it stays inside the tree.
    EXPECT_TRUE(open_file_beneath(directory_.get(), "top/deeper/file"));
    EXPECT_TRUE(open_file_beneath(top->get(), "inside/file"));
    EXPECT_TRUE(open_file_beneath(top->get(), "link/file").error().is_os(EXDEV));
}

// A visit lists each entry once, "." and ".." left out, a link as a link
// (even one to a directory), and shares no position with the descriptor.
TEST_F(FileIo, VisitingADirectoryListsEachEntryOnceAsItsListingTellsIt) {
    fs::create_directories(root_ / "list/below");
    write_text("list/file", "x");
    fs::create_directory_symlink(root_ / "list/below", root_ / "list/link");
    auto list = open_directory_beneath(directory_.get(), "list", true);
    ASSERT_TRUE(list);
    using Kind = EntryStatus::Kind;
    const std::map<std::string, Kind> expected = {{"below", Kind::Directory}, {"file", Kind::Regular}, {"link", Kind::Link}};
    for (int pass = 0; pass < 2; ++pass) {
        std::map<std::string, Kind> visited;
        ASSERT_TRUE(visit_directory_at(list->get(), [&](std::string_view name, std::optional<Kind> kind) {
            EXPECT_TRUE(visited.emplace(std::string(name), kind.value_or(status_at(list->get(), name)->kind)).second);
        }));
        EXPECT_EQ(visited, expected) << "pass " << pass;
    }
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

// Whether this kernel lets a process set up an io_uring, asked of the kernel
// itself: the comparer must then batch, and a comparer that does not is a
// failure rather than a skipped test.
bool kernel_offers_io_uring() {
    io_uring_params parameters{};
    const long ring = ::syscall(SYS_io_uring_setup, 8, &parameters);
    if (ring < 0) return false;
    ::close(static_cast<int>(ring));
    return true;
}

// The cases of comparing an entry with the bytes it should hold, over the
// files that make_comparison_cases writes into the fixture's directory.
struct ComparisonCase {
    const char* name;
    std::string bytes;
    Comparison expected;
    // Plain enough (and cached) that a batch must answer it.
    bool batched;
};

class Comparing : public FileIo {
protected:
    std::vector<ComparisonCase> make_comparison_cases() const {
        const std::string small = "shard bytes";
        const std::string large(70000, 'x');
        write_text("small", small);
        write_text("small-changed", "shard bytex");
        write_text("small-longer", small + "!");
        write_text("small-shorter", small.substr(1));
        write_text("large", large);
        write_text("large-changed", large.substr(1) + "y");
        write_text("empty", "");
        EXPECT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
        fs::create_directory(root_ / "directory");
        fs::create_symlink("small", root_ / "link");
        return {
            {"small", small, Comparison::Same, true},
            {"small-changed", small, Comparison::Different, true},
            {"small-longer", small, Comparison::Different, true},
            {"small-shorter", small, Comparison::Different, false},
            {"large", large, Comparison::Same, false},
            {"large-changed", large, Comparison::Different, false},
            {"empty", "", Comparison::Same, false},
            {"small", "", Comparison::Different, false},
            {"fifo", "", Comparison::Different, false},
            {"fifo", small, Comparison::Different, false},
            {"directory", small, Comparison::Directory, false},
            {"directory", "", Comparison::Directory, false},
            {"link", small, Comparison::Different, false},
            // Answered by a batch only where the name's absence is cached.
            {"missing", small, Comparison::Missing, false},
        };
    }
};

// Small entries are compared with one read asking for a byte more than they
// hold; larger ones after a status call. Either way only a regular file of
// exactly the entry's bytes is the same.
TEST_F(Comparing, AnEntryWithTheBytesItShouldHold) {
    for (const auto& test : make_comparison_cases()) {
        SCOPED_TRACE(::testing::Message() << test.name << " against " << test.bytes.size() << " bytes");
        const auto comparison = compare_file_at(directory_.get(), test.name, bytes_of(test.bytes));
        ASSERT_TRUE(comparison) << comparison.error().display();
        EXPECT_EQ(*comparison, test.expected);
    }
}

// A batch answers only what it knows for certain, and then exactly what
// compare_file_at would say; a link, a FIFO or a directory is left to it.
TEST_F(Comparing, ManyEntriesInOneBatch) {
    const auto cases = make_comparison_cases();
    std::vector<FileToCompare> files;
    for (const auto& test : cases) files.push_back({directory_.get(), test.name, bytes_of(test.bytes)});
    FileComparer comparer;
    std::vector<std::optional<Comparison>> answers;
    comparer.compare(files, answers);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << cases[i].name << " against " << cases[i].bytes.size() << " bytes");
        if (answers[i]) {
            EXPECT_EQ(*answers[i], cases[i].expected);
        }
        if (comparer.batches() && cases[i].batched) {
            EXPECT_TRUE(answers[i].has_value());
        }
    }
    if (!kernel_offers_io_uring()) GTEST_SKIP() << "this kernel offers no io_uring: nothing is answered in batches";
    EXPECT_TRUE(comparer.batches()) << "the kernel offers io_uring, but the comparer does not batch";
}

// More files than one batch holds, and more bytes than its buffer: every
// small one is still answered, against its own bytes. The large ones in
// between, larger than the whole buffer too, are left to compare_file_at.
TEST_F(Comparing, BatchesOfManyFilesAndBytes) {
    constexpr int FILES = 300;
    const auto large = [](int i) { return i % 50 == 10; };
    std::vector<std::string> names;
    std::vector<std::string> contents;
    for (int i = 0; i < FILES; ++i) {
        names.push_back(fmt::format("f{}", i));
        contents.emplace_back(large(i) ? (3 << 20) + i : 20000 + i, static_cast<char>('a' + i % 26));
        write_text(names.back().c_str(), i % 7 == 3 ? contents.back().substr(1) + "?" : contents.back());
    }
    std::vector<FileToCompare> files;
    for (int i = 0; i < FILES; ++i) files.push_back({directory_.get(), names[i], bytes_of(contents[i])});
    FileComparer comparer;
    if (!kernel_offers_io_uring()) GTEST_SKIP() << "this kernel offers no io_uring";
    ASSERT_TRUE(comparer.batches()) << "the kernel offers io_uring, but the comparer does not batch";
    std::vector<std::optional<Comparison>> answers;
    comparer.compare(files, answers);
    for (int i = 0; i < FILES; ++i) {
        if (large(i)) {
            EXPECT_FALSE(answers[i].has_value()) << names[i];
            continue;
        }
        ASSERT_TRUE(answers[i].has_value()) << names[i];
        EXPECT_EQ(*answers[i], i % 7 == 3 ? Comparison::Different : Comparison::Same) << names[i];
    }
}

// A batch does not wait for the disk, so a read may stop where the cached
// pages end: one that stops at a page boundary must not pass for the whole
// file, and bytes that are not cached are left to compare_file_at.
TEST_F(Comparing, PagesThatAreNotCachedAreNeverTakenForTheFile) {
    const std::string longer(8192, 'p');
    write_text("longer", longer);
    write_text("uncached", std::string(5000, 'u'));
    const auto evict = [&](const char* name, off_t offset, off_t length) {
        const int fd = ::open((root_ / name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);  // only clean pages can be dropped
        EXPECT_EQ(::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    };
    evict("longer", 0, 0);
    evict("uncached", 0, 0);
    {
        // The first page alone back in the cache: no read-ahead, one page read.
        const int fd = ::open((root_ / "longer").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
        std::array<char, 4096> page;
        EXPECT_EQ(::pread(fd, page.data(), page.size(), 0), 4096);
        ::close(fd);
    }
    const std::string first_page = longer.substr(0, 4096);
    const std::string uncached(5000, 'u');
    const std::vector<FileToCompare> files = {{directory_.get(), "longer", bytes_of(first_page)},
                                              {directory_.get(), "uncached", bytes_of(uncached)}};
    FileComparer comparer;
    std::vector<std::optional<Comparison>> answers;
    comparer.compare(files, answers);
    EXPECT_NE(answers.at(0), Comparison::Same);
    if (answers.at(1)) {
        EXPECT_EQ(*answers.at(1), Comparison::Same);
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

    FileComparer comparer;
    std::vector<std::optional<Comparison>> answers;
    const std::vector<FileToCompare> files = {{directory_.get(), "shard", bytes_of("shard bytes")}};
    comparer.compare(files, answers);
    EXPECT_EQ(comparer.batches(), kernel_offers_io_uring());
    if (comparer.batches()) {
        EXPECT_EQ(answers.at(0), Comparison::Same);
    }
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1'000'000'000);
}

}  // namespace
}  // namespace pak

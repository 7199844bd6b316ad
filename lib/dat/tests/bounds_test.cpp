// Hostile files must end in an error, quickly and within a small address
// space: each case runs in a forked child limited to 2 GiB of address space
// and killed if it outlives its time. Under AddressSanitizer, whose shadow
// memory needs a huge address space, the children run without the limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "dat/archive.hpp"
#include "dat/database.hpp"
#include "dat/utils.hpp"
#include "dat_testing/builders.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define PAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAK_UNDER_ASAN 1
#endif
#endif
#ifdef PAK_UNDER_ASAN
constexpr bool LIMIT_ADDRESS_SPACE = false;
#else
constexpr bool LIMIT_ADDRESS_SPACE = true;
#endif

namespace pak::dat {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;
using testing::Bytes;
using testing::DatImage;
using testing::DatNode;

constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{2} << 30;
constexpr auto TIME_LIMIT = std::chrono::seconds(60);
constexpr std::uint32_t BLOCK = 256;
constexpr std::uint32_t ROOT = 512;

struct ChildOutcome {
    std::string report;  // what the child wrote, or why it has none
};

// Runs `body` in a child under the address-space limit and returns what it
// reported; a crash, a non-zero exit or a timeout is reported instead.
ChildOutcome run_limited(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child < 0) return {"fork failed"};
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (LIMIT_ADDRESS_SPACE) {
            const rlimit limit{ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        std::string report;
        try {
            report = body();
        } catch (const std::exception& error) {
            // Never let an exception climb into the test runner's copy in this process.
            report = std::string("exception: ") + error.what();
        }
        const ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    int status = 0;
    bool timed_out = false;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string report;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, count);
    ::close(pipe_ends[0]);
    if (timed_out) return {"timed out"};
    if (WIFSIGNALED(status)) return {"killed by signal " + std::to_string(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0) return {"exit status " + std::to_string(WEXITSTATUS(status))};
    return {report};
}

template <class T>
std::string outcome_of(const DatResult<T>& result) {
    return result ? "ok" : result.error().display();
}

class BoundsTest : public ::testing::Test {
protected:
    std::string open_in_child(const DatImage& image) {
        EXPECT_TRUE(image.write_to(path_));
        return run_limited([&] { return outcome_of(DatDatabase::create(path_)); }).report;
    }

    std::string get_in_child(const DatImage& image, std::uint32_t file_id) {
        EXPECT_TRUE(image.write_to(path_));
        return run_limited([&] {
                   auto database = DatDatabase::create(path_);
                   if (!database) return "open: " + database.error().display();
                   auto bytes = database->get_file(file_id);
                   return bytes ? "ok " + std::to_string(bytes->size()) : bytes.error().display();
               })
            .report;
    }

    std::string tma_in_child(const Bytes& stored, std::uint32_t recorded_size) {
        testing::TmaBuilder builder;
        builder.add_stored("eor/cell", 1, stored, recorded_size, TMA_FLAG_COMPRESSED);
        EXPECT_TRUE(builder.write_to(path_));
        return run_limited([&] {
                   auto reader = TmaReader::open(path_);
                   if (!reader) return "open: " + reader.error().display();
                   auto bytes = reader->get_file_in_namespace("eor/cell", 1);
                   return bytes ? "ok " + std::to_string(bytes->size()) : bytes.error().display();
               })
            .report;
    }

    static DatImage image_with_root(const DatNode& root, std::uint32_t block_size = BLOCK) {
        DatImage image(BLOCK);
        image.put_header(testing::make_dat_header(block_size, ROOT));
        image.put_node(ROOT, root);
        return image;
    }

    testing::TempDir dir_;
    std::filesystem::path path_ = dir_ / "hostile";
};

TEST_F(BoundsTest, DirectoryBranchesThatFormACycle) {
    const std::uint32_t child = ROOT + 8 * BLOCK;
    DatNode root;
    root.entries = {DatFileEntry{0, 1, 0, 0, 0, 0}};
    root.branches[0] = child;
    DatNode back;
    back.entries = {DatFileEntry{0, 2, 0, 0, 0, 0}};
    back.branches[0] = ROOT;
    DatImage image = image_with_root(root);
    image.put_node(child, back);
    EXPECT_EQ(open_in_child(image),
              "Corruption detected: DAT directory node at offset 0x200 is reached twice: its branches form a cycle");

    root.branches[0] = ROOT;  // a node that is its own child
    EXPECT_EQ(open_in_child(image_with_root(root)),
              "Corruption detected: DAT directory node at offset 0x200 is reached twice: its branches form a cycle");
}

TEST_F(BoundsTest, BlockChainsThatNeverEnd) {
    {
        SCOPED_TRACE("block size 4: a node chain that gathers nothing and loops");
        DatImage image(BLOCK);
        image.put_header(testing::make_dat_header(4, ROOT));
        image.put_u32(ROOT, ROOT + 4);
        image.put_u32(ROOT + 4, ROOT);
        image.bytes().resize(64 * 1024);
        EXPECT_THAT(open_in_child(image),
                    StartsWith("Corruption detected: DAT block chain starting at offset 0x200 does not end within"));
    }
    {
        SCOPED_TRACE("a file chain looping on itself with a 4 GiB size");
        const std::uint32_t block = ROOT + 8 * BLOCK;
        DatNode root;
        root.entries = {DatFileEntry{0, 7, block, 0xFFFFFFFF, 0, 0}};
        DatImage image = image_with_root(root);
        image.put_block(block, block, testing::pattern_bytes(BLOCK - 4, 1));
        EXPECT_THAT(get_in_child(image, 7),
                    StartsWith("Corruption detected: DAT block chain starting at offset 0xa00 does not end within"));
    }
}

TEST_F(BoundsTest, DeclaredSizesTheFileCannotHold) {
    const std::uint32_t block = ROOT + 8 * BLOCK;
    DatNode root;
    root.entries = {DatFileEntry{0, 7, block, 0xFFFFFFFF, 0, 0}, DatFileEntry{1, 8, block, 0xFFFFFFF0, 0, 0}};
    DatImage image = image_with_root(root);
    image.put_block(block, 0, testing::pattern_bytes(BLOCK - 4, 1));
    EXPECT_EQ(get_in_child(image, 7), "IO error: failed to fill whole buffer");
    EXPECT_EQ(get_in_child(image, 8), "IO error: failed to fill whole buffer");
}

TEST_F(BoundsTest, LrsDeclaredLengthBeyondTheTokens) {
    Bytes stored;
    testing::put_le32(stored, 0, 0xFFFFFFFF);
    stored.insert(stored.end(), {0x40, 'x', 0x01, 0x0F});
    EXPECT_EQ(run_limited([&] { return std::to_string(decompress_lrs(stored).size()); }).report, "18");

    const std::uint32_t block = ROOT + 8 * BLOCK;
    DatNode root;
    root.entries = {DatFileEntry{1, 7, block, static_cast<std::uint32_t>(stored.size()), 0, 0}};
    DatImage image = image_with_root(root);
    image.put_block(block, 0, stored);
    EXPECT_EQ(get_in_child(image, 7), "ok 18");
}

TEST_F(BoundsTest, ZstdFramesRecordedAsGigabytes) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    const std::string mismatch = "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, got 5";
    EXPECT_EQ(tma_in_child(testing::zstd_frame(hello), 0xFFFFFFFF), mismatch);
    EXPECT_EQ(tma_in_child(testing::zstd_frame(hello, false), 0xFFFFFFFF), mismatch);

    // A 17-byte frame whose header claims content of nearly 4 GiB, then one raw byte.
    const auto claiming = [](std::uint64_t content_size) {
        Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
        testing::put_le64(frame, frame.size(), content_size);
        frame.insert(frame.end(), {0x09, 0x00, 0x00, 'x'});
        return frame;
    };
    const std::string failed = "Failed to recover compressed file 00000001";
    EXPECT_THAT(tma_in_child(claiming(0xFFFFFFF0), 0xFFFFFFFF),
                AnyOf(failed, "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, got 1"));
    EXPECT_EQ(tma_in_child(claiming(0x40000000), 0x40000000), failed);
    EXPECT_EQ(tma_in_child(claiming(100 << 20), 100 << 20), failed);
}

}  // namespace
}  // namespace pak::dat

// Hostile files must end in an error, quickly and within a small address
// space: each case runs in a forked child limited to 2 GiB of address space
// and killed if it outlives its time. Under AddressSanitizer, whose shadow
// memory needs a huge address space, the children run without the limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dat/archive.hpp"
#include "dat/database.hpp"
#include "dat/lrs.hpp"
#include "dat_testing/builders.hpp"
#include "dat_testing/limited_child.hpp"

namespace pak::dat {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;
using testing::Bytes;
using testing::DatImage;
using testing::run_limited;

// The block size the images are laid out with; the first four bytes of a block link to the next
// one, leaving 252 for content.
constexpr std::uint32_t BLOCK = 256;
// Offset of the root directory node, which the expected messages show as 0x200.
constexpr std::uint32_t ROOT = 512;

// Says "ok" on success, so an empty report from a child cannot pass for a good result.
template <class T>
std::string outcome_of(const DatResult<T>& result) {
    return result ? "ok" : result.error().display();
}

// Each helper writes the file in the parent, then opens it inside a forked child and brings the
// outcome back as text. An allocation sized by a false length therefore hits the child's limit and
// not the test runner.
class BoundsTest : public ::testing::Test {
protected:
    std::string open_in_child(const DatImage& image) {
        EXPECT_TRUE(image.write_to(path_));
        return run_limited([&] { return outcome_of(DatDatabase::create(path_)); });
    }

    // The "open: " prefix tells a failed open from a failed read. Only the size is reported, not
    // the content: run_limited reads the pipe after the child has ended, so a report has to fit
    // into the pipe.
    std::string get_in_child(const DatImage& image, std::uint32_t file_id) {
        EXPECT_TRUE(image.write_to(path_));
        return run_limited([&] {
                   auto database = DatDatabase::create(path_);
                   if (!database) return "open: " + database.error().display();
                   auto bytes = database->get_file(file_id);
                   return bytes ? "ok " + std::to_string(bytes->size()) : bytes.error().display();
               });
    }

    // The recorded size is given apart from the stored bytes, so the two can disagree.
    std::string tma_in_child(const Bytes& stored, std::uint32_t recorded_size) {
        testing::TmaBuilder builder;
        builder.add_stored("eor/cell", 1, stored, recorded_size, TMA_FLAG_COMPRESSED);
        EXPECT_TRUE(builder.write_to(path_));
        return run_limited([&] {
                   auto reader = TmaReader::open(path_);
                   if (!reader) return "open: " + reader.error().display();
                   auto bytes = reader->get_file_in_namespace("eor/cell", 1);
                   return bytes ? "ok " + std::to_string(bytes->size()) : bytes.error().display();
               });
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

// The root at 0x200 points to a child at 0xa00 that points back. The second image shortens the
// loop to a single node; in both, the root is the one reached twice.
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
        // With 4-byte blocks the link fills the whole block, so going from 512 to 516 and back
        // gathers no content, and a reader that waits for enough bytes would not stop.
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
        // The block links to itself and yields 252 bytes a turn, so the declared size would take
        // about 17 million turns. Only the start of the message is compared, leaving the stated
        // limit open.
        root.entries = {DatFileEntry{0, 7, block, 0xFFFFFFFF, 0, 0}};
        DatImage image = image_with_root(root);
        image.put_block(block, block, testing::pattern_bytes(BLOCK - 4, 1));
        EXPECT_THAT(get_in_child(image, 7),
                    StartsWith("Corruption detected: DAT block chain starting at offset 0xa00 does not end within"));
    }
}

// The chain ends after one block of 252 bytes while the entries declare almost 4 GiB, more than
// the child may map, so the size must not be reserved up front. The first field is 0 for file 7
// and 1 for file 8, which covers plain and LRS-compressed reads.
TEST_F(BoundsTest, DeclaredSizesTheFileCannotHold) {
    const std::uint32_t block = ROOT + 8 * BLOCK;
    DatNode root;
    root.entries = {DatFileEntry{0, 7, block, 0xFFFFFFFF, 0, 0}, DatFileEntry{1, 8, block, 0xFFFFFFF0, 0, 0}};
    DatImage image = image_with_root(root);
    image.put_block(block, 0, testing::pattern_bytes(BLOCK - 4, 1));
    EXPECT_EQ(get_in_child(image, 7), "IO error: failed to fill whole buffer");
    EXPECT_EQ(get_in_child(image, 8), "IO error: failed to fill whole buffer");
}

// The stream declares 4294967295 bytes, but its four token bytes yield 18. Decoding must stop at
// the end of the tokens and return those 18, first when called directly and then through the
// database.
TEST_F(BoundsTest, LrsDeclaredLengthBeyondTheTokens) {
    Bytes stored;
    testing::put_le32(stored, 0, 0xFFFFFFFF);
    stored.insert(stored.end(), {0x40, 'x', 0x01, 0x0F});
    EXPECT_EQ(run_limited([&] { return std::to_string(decompress_lrs(stored).size()); }), "18");

    const std::uint32_t block = ROOT + 8 * BLOCK;
    DatNode root;
    root.entries = {DatFileEntry{1, 7, block, static_cast<std::uint32_t>(stored.size()), 0, 0}};
    DatImage image = image_with_root(root);
    image.put_block(block, 0, stored);
    EXPECT_EQ(get_in_child(image, 7), "ok 18");
}

TEST_F(BoundsTest, ZstdFramesRecordedAsGigabytes) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    // The frame decodes to 5 bytes, and the recorded size must serve only for the comparison, not
    // as an amount to allocate.
    const std::string mismatch = "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, got 5";
    EXPECT_EQ(tma_in_child(testing::zstd_frame(hello), 0xFFFFFFFF), mismatch);
    EXPECT_EQ(tma_in_child(testing::zstd_frame(hello, false), 0xFFFFFFFF), mismatch);

    // A 17-byte frame whose header claims content of nearly 4 GiB, then one raw byte.
    const auto claiming = [](std::uint64_t content_size) {
        Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
        // Writing at the current end appends the claimed size: 5 + 8 + 4 makes the 17 bytes.
        testing::put_le64(frame, frame.size(), content_size);
        frame.insert(frame.end(), {0x09, 0x00, 0x00, 'x'});
        return frame;
    };
    const std::string failed = "Failed to recover compressed file 00000001";
    // The claim is just below the recorded size, yet beyond the child's address space. Both
    // refusing the frame and decoding its single byte are accepted.
    EXPECT_THAT(tma_in_child(claiming(0xFFFFFFF0), 0xFFFFFFFF),
                AnyOf(failed, "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, got 1"));
    // Here the claim equals the recorded size, 1 GiB and then 100 MiB. Both are below the child's
    // 2 GiB limit, so the failure must come from the frame holding one byte, not from running out
    // of memory.
    EXPECT_EQ(tma_in_child(claiming(0x40000000), 0x40000000), failed);
    EXPECT_EQ(tma_in_child(claiming(100 << 20), 100 << 20), failed);
}

}  // namespace
}  // namespace pak::dat

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <set>

#include "dat/database.hpp"
#include "dat_testing/builders.hpp"

namespace pak::dat {
namespace {

using ::testing::StartsWith;
using testing::Bytes;
using testing::DatImage;

// A block of 256 bytes begins with a 4-byte pointer to the next block, 0 at the end of a chain,
// which leaves 252 bytes of payload. Block 0 of a test image starts at byte 512, clear of the
// header, whose last field ends at byte 400.
constexpr std::uint32_t BLOCK = 256;
constexpr std::uint32_t PAYLOAD = BLOCK - 4;
constexpr std::uint64_t FIRST_BLOCK = 512;

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size, std::uint32_t flags = 0) {
    DatFileEntry result;
    result.id = id;
    result.offset = offset;
    result.size = size;
    result.bit_flags = flags;
    return result;
}

// An empty string stands for success, so one comparison serves both the cases that should work and
// those that should fail.
std::string error_of(const DatResult<DatDatabase>& result) { return result ? "" : result.error().display(); }

std::string error_of(const DatResult<Bytes>& result) { return result ? "" : result.error().display(); }

// A file read through read_file_into, into room taken from a buffer as the
// bundle reader takes it from its arena.
template <class Source>
DatResult<Bytes> read_into(Source& database, std::uint32_t file_id) {
    Bytes room;
    const auto content = database.read_file_into(file_id, [&room](std::size_t size) {
        // The filler makes bytes that a read leaves unwritten show up as a mismatch instead of
        // passing for zeros.
        room.assign(size, 0xEE);
        return std::span(room);
    });
    if (!content) return std::unexpected(content.error());
    // Cuts the room to the size of the returned content, in case more was asked for. What is
    // returned is the front of the room, so the content has to start there for a comparison to
    // hold.
    room.resize(content->size());
    return room;
}

// A set drops order and repeats, so this tells which ids were listed but not how many entries
// there are or in what order.
std::set<std::uint32_t> ids_of(const DatDatabase& database) {
    std::set<std::uint32_t> ids;
    for (const DatFileEntry& entry : database.directory()) ids.insert(entry.id);
    return ids;
}

class DatDatabaseTest : public ::testing::Test {
protected:
    // Writes over whatever path_ held before, so a test that needs two different files open at
    // once must put one of them elsewhere. The result may hold an error, which the caller checks
    // before using the database.
    DatResult<DatDatabase> open(const DatImage& image) {
        EXPECT_TRUE(image.write_to(path_));
        return DatDatabase::create(path_);
    }

    // An image whose root node sits at the first block.
    DatImage with_root(const DatNode& root, std::uint32_t block_size = BLOCK) {
        DatImage image(block_size);
        const std::uint64_t first = first_block_offset(block_size);
        image.put_header(testing::make_dat_header(block_size, static_cast<std::uint32_t>(first)));
        image.put_node(first, root);
        return image;
    }

    // Chains that meet under a root listing `files`: blocks 10 -> 11,
    // 12 -> 11, 13 -> the root node's second block, and 14 on its own.
    DatImage meeting_chains(const std::vector<DatFileEntry>& files) {
        // Block numbers start at 10 to stay behind the root node's blocks. The same 252 bytes go
        // into each block, because what counts here is which blocks a chain reaches.
        DatNode root;
        root.entries = files;
        DatImage image = with_root(root);
        const Bytes payload = testing::pattern_bytes(PAYLOAD, 3);
        image.put_block(block_at(10), block_at(11), payload);
        image.put_block(block_at(11), 0, payload);
        image.put_block(block_at(12), block_at(11), payload);
        image.put_block(block_at(13), block_at(1), payload);
        image.put_block(block_at(14), 0, payload);
        return image;
    }

    // Block 0 is the root node's first block, and block 10 is at 512 + 10 * 256 = 3072. It holds
    // only for images made with the default block size.
    static std::uint32_t block_at(std::uint64_t block) {
        return static_cast<std::uint32_t>(FIRST_BLOCK + block * BLOCK);
    }

    // Must stay above path_, whose initializer uses it: members are initialized in the order of
    // their declaration.
    testing::TempDir dir_;
    std::filesystem::path path_ = dir_ / "test.dat";
};

TEST_F(DatDatabaseTest, BuiltFilesReadBackAcrossBlockSizesAndTreeShapes) {
    struct Case {
        std::uint32_t block_size;
        std::uint32_t per_node;
        std::uint32_t files;
    };
    // The second database fetches from the two halves of the file in turn, so
    // that every one of 1500 files counts the pages around it afresh: more
    // than the resident budget, so mapped pages are released and mapped again
    // along the way.
    const std::vector<Case> cases = {{5, 61, 150}, {256, 61, 1500}, {1024, 1, 200}, {64, 3, 300}, {4096, 61, 10}};
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << "block size " << test.block_size << ", per node " << test.per_node);
        DatBuilderOptions options;
        options.block_size = test.block_size;
        options.max_entries_per_node = test.per_node;
        options.master_map_id = 4321;
        options.version_string = {'v', '1'};
        std::vector<testing::DatFileSpec> files;
        for (std::uint32_t i = 0; i < test.files; ++i) {
            files.push_back({0x0E000000u + i * 3, testing::pattern_bytes((i * 37) % 2500, i, i % 2 == 0),
                             {.lrs_compress = i % 3 == 0}});
        }
        auto summary = testing::write_dat(path_, options, files);
        ASSERT_TRUE(summary) << summary.error().display();
        if (test.files > test.per_node) {
            EXPECT_GT(summary->tree_depth, 1u);
        }

        auto database = DatDatabase::create(path_);
        ASSERT_TRUE(database) << database.error().display();
        EXPECT_EQ(database->header().master_map_id, 4321u);
        EXPECT_EQ(database->header().block_size, test.block_size);
        EXPECT_EQ(database->header().version_string, (Bytes{'v', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(database->directory().size(), files.size());
        auto second = DatDatabase::create(path_);
        ASSERT_TRUE(second);
        for (const auto& file : files) {
            auto bytes = database->get_file(file.id);
            ASSERT_TRUE(bytes) << bytes.error().display();
            ASSERT_EQ(*bytes, file.bytes) << file.id;
        }
        const std::size_t half = (files.size() + 1) / 2;
        for (std::size_t n = 0; n < files.size(); ++n) {
            const auto& file = files[n % 2 == 0 ? n / 2 : half + n / 2];
            ASSERT_EQ(read_into(*second, file.id), file.bytes) << file.id;
        }
        const auto ordered = database->file_ids_by_offset();
        ASSERT_EQ(ordered.size(), files.size());
        EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(), [&](std::uint32_t a, std::uint32_t b) {
            return database->directory().find(a)->offset < database->directory().find(b)->offset;
        }));
        // The same order by directory index, each file fetched by its index.
        const auto indices = database->file_indices_by_offset();
        ASSERT_EQ(indices.size(), ordered.size());
        std::map<std::uint32_t, const Bytes*> bytes_by_id;
        for (const auto& file : files) bytes_by_id[file.id] = &file.bytes;
        auto by_index = database->reader();
        for (std::size_t n = 0; n < indices.size(); ++n) {
            ASSERT_EQ(database->directory()[indices[n]].id, ordered[n]);
            Bytes room;
            const auto content = by_index.read_file_at(indices[n], [&room](std::size_t size) {
                room.resize(size);
                return std::span(room);
            });
            ASSERT_TRUE(content) << content.error().display();
            ASSERT_EQ(Bytes(content->begin(), content->end()), *bytes_by_id.at(ordered[n])) << ordered[n];
        }
    }
}

// A reader fetching in offset order reads the file ahead in copies of a few
// MiB. Chains that run past a copy's end (blocks of 1000 bytes straddle it),
// or jump back before its start or far beyond it, read those blocks from the
// file itself.
TEST_F(DatDatabaseTest, FetchesInOffsetOrderReadTheSameAcrossReadAheadCopies) {
    // Fourteen files of 900,001 to 953,288 bytes come to about 13 MB before compression, enough to
    // need several read-ahead copies one after another.
    std::vector<testing::DatFileSpec> files;
    for (std::uint32_t i = 0; i < 14; ++i) {
        files.push_back({0x0E000000u + i, testing::pattern_bytes(900'001 + i * 4099, i, i % 2 == 0),
                         {.lrs_compress = i == 5}});
    }
    // A path of its own, because open() below writes to path_ while this database is still in use.
    const std::filesystem::path large = dir_ / "large.dat";
    ASSERT_TRUE(testing::write_dat(large, {.block_size = 1000}, files));
    auto built = DatDatabase::create(large);
    ASSERT_TRUE(built) << built.error().display();

    // Block 300 (fetched first), then 400 -> 50 -> 40,000 -> 401: the copy
    // made at block 400 holds neither 50 nor 40,000, but 401 again.
    const Bytes payload = testing::pattern_bytes(4 * PAYLOAD, 8);
    // Cuts the payload into four blocks' worth: piece(1) is bytes 252 to 503. As each piece
    // differs, blocks read in the wrong order would show.
    const auto piece = [&](std::size_t n) { return std::span(payload).subspan(n * PAYLOAD, PAYLOAD); };
    DatNode root;
    // The entries sort by offset as file 1, then file 2, which gives the order of fetches
    // described above. Only the first block of a file counts for the sorting, not the places its
    // chain jumps to.
    root.entries = {entry(1, block_at(300), PAYLOAD), entry(2, block_at(400), 4 * PAYLOAD)};
    DatImage image = with_root(root);
    image.put_block(block_at(300), 0, piece(0));
    image.put_block(block_at(400), block_at(50), piece(0));
    image.put_block(block_at(50), block_at(40'000), piece(1));
    image.put_block(block_at(40'000), block_at(401), piece(2));
    image.put_block(block_at(401), 0, piece(3));
    auto jumping = open(image);
    ASSERT_TRUE(jumping) << error_of(jumping);

    std::map<std::uint32_t, Bytes> expected;
    for (const auto& file : files) expected[file.id] = file.bytes;
    expected[1] = Bytes(piece(0).begin(), piece(0).end());
    expected[2] = payload;
    for (const DatDatabase* database : {&*built, &*jumping}) {
        const auto indices = database->file_indices_by_offset();
        auto reader = database->reader();
        // The second round starts again from the lowest offset with the same reader, after its
        // pages were released. It shows that released pages come back with the same bytes and that
        // fetching a file twice is not taken for two chains sharing blocks.
        for (int round = 0; round < 2; ++round) {
            for (const std::uint32_t index : indices) {
                const std::uint32_t id = database->directory()[index].id;
                Bytes room;
                const auto content = reader.read_file_at(index, [&room](std::size_t size) {
                    room.resize(size);
                    return std::span(room);
                });
                ASSERT_TRUE(content) << content.error().display();
                ASSERT_EQ(Bytes(content->begin(), content->end()), expected.at(id)) << id;
            }
            reader.release_mapped_pages();
        }
    }
}

TEST_F(DatDatabaseTest, HeaderFieldsAreHeldAsRead) {
    DatHeader header;
    header.magic = 1;
    header.block_size = BLOCK;
    header.file_size = 3;
    header.dataset = 4;
    header.subset = 5;
    header.free_head = 6;
    header.free_tail = 7;
    header.free_count = 8;
    header.root_offset = 0;
    header.new_lru = 10;
    header.old_lru = 11;
    header.use_lru = 12;
    header.master_map_id = 13;
    header.engine_version = 14;
    header.game_version = 15;
    header.version_string = Bytes(16, 0xAB);
    header.version_minor = 17;
    DatImage image(BLOCK);
    image.put_header(header);
    auto database = open(image);
    ASSERT_TRUE(database) << error_of(database);
    const DatHeader& read = database->header();
    EXPECT_EQ(encode_dat_header(read), encode_dat_header(header));
    EXPECT_TRUE(database->directory().empty());
    EXPECT_EQ(database->get_file(42).error().display(), "File ID 0000002A not found in provider");
}

TEST_F(DatDatabaseTest, ShortHeaderNamesTheFieldBeingRead) {
    struct Case {
        std::size_t length;
        const char* field;
    };
    // The header starts at byte 320 and its numeric fields take 4 bytes each, so a file of 326
    // bytes holds magic and half of block_size, which is the field named. The version string takes
    // 380 to 395 and version_minor 396 to 399, so 399 bytes are still one too few.
    const std::vector<Case> cases = {
        {0, "magic"},          {320, "magic"},         {323, "magic"},          {326, "block_size"},
        {352, "root_offset"},  {368, "master_map_id"}, {380, "version_string"}, {395, "version_string"},
        {396, "version_minor"}, {399, "version_minor"},
    };
    DatImage full(BLOCK);
    full.put_header(testing::make_dat_header(BLOCK, 0));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.length);
        DatImage image(BLOCK);
        image.bytes().assign(full.bytes().begin(), full.bytes().begin() + test.length);
        EXPECT_THAT(error_of(open(image)),
                    StartsWith(std::string("Binary read error: failed to fill whole buffer; While parsing field '") +
                               test.field + "' in DatHeader (lib/dat/src/database.cpp:"));
    }
}

TEST_F(DatDatabaseTest, OpenFailures) {
    const auto missing = dir_ / "missing.dat";
    EXPECT_EQ(error_of(DatDatabase::create(missing)),
              "Failed to open file at " + missing.string() + ": No such file or directory (os error 2)");
    // A directory can be opened like a file and fails only at the first read, which is why the
    // error names the magic field and not the opening.
    EXPECT_THAT(error_of(DatDatabase::create(dir_.path())),
                StartsWith("Binary read error: Is a directory (os error 21); While parsing field 'magic' in DatHeader"));
}

TEST_F(DatDatabaseTest, DirectoryWalkRules) {
    // Files 1..4 each hold one byte at the start of their own block.
    const std::uint64_t data = FIRST_BLOCK + 8 * BLOCK;
    // File 1 is in block 8, file 4 in block 11. With nodes at blocks 0, 16 and 24 and each taking
    // seven blocks, nothing placed in these images overlaps.
    auto file_at = [&](std::uint32_t id) { return entry(id, static_cast<std::uint32_t>(data + (id - 1) * BLOCK), 1); };
    auto place = [&](DatImage& image) {
        for (std::uint32_t id = 1; id <= 4; ++id) {
            // The byte is the digit of the file's number, so the content alone tells whose block a
            // fetch has read.
            image.put_block(data + (id - 1) * BLOCK, 0, Bytes{static_cast<std::uint8_t>('0' + id)});
        }
    };
    const auto child_a = static_cast<std::uint32_t>(FIRST_BLOCK + 8 * BLOCK * 2);
    const auto child_b = static_cast<std::uint32_t>(FIRST_BLOCK + 8 * BLOCK * 3);
    constexpr std::uint32_t PAST_END = 0x7FFFFF00;

    {
        SCOPED_TRACE("a leaf is not descended into, whatever its later branches hold");
        DatNode root;
        root.entries = {file_at(1)};
        // Following this branch would make the open fail, as the last case below shows, so a
        // successful open proves that it was left alone.
        root.branches[1] = PAST_END;
        DatImage image = with_root(root);
        place(image);
        auto database = open(image);
        ASSERT_TRUE(database) << error_of(database);
        EXPECT_EQ(ids_of(*database), (std::set<std::uint32_t>{1}));
        EXPECT_EQ(*database->get_file(1), Bytes{'1'});
    }
    {
        SCOPED_TRACE("n entries visit branches 0 to n only");
        DatNode root;
        root.entries = {file_at(2)};
        // One entry means branches 0 and 1 are visited. Branch 2 points past the end and would
        // fail the open if the walk went by the branches instead of the entry count.
        root.branches = {child_a, child_b, PAST_END};
        DatNode a;
        a.entries = {file_at(1)};
        DatNode b;
        b.entries = {file_at(3)};
        DatImage image = with_root(root);
        image.put_node(child_a, a);
        image.put_node(child_b, b);
        place(image);
        auto database = open(image);
        ASSERT_TRUE(database) << error_of(database);
        EXPECT_EQ(ids_of(*database), (std::set<std::uint32_t>{1, 2, 3}));
    }
    {
        SCOPED_TRACE("61 entries reach branch 61; a child's entry overrides its parent's");
        DatNode root;
        // Fills the node to its limit with empty files, ids 100 to 160; the first one is then
        // replaced by file 1.
        for (std::uint32_t i = 0; i < 61; ++i) root.entries.push_back(entry(100 + i, 0, 0));
        root.entries[0] = file_at(1);
        root.branches[0] = child_a;
        root.branches[61] = child_b;
        DatNode a;
        a.entries = {file_at(2)};
        DatNode b;
        b.entries = {file_at(3)};
        b.entries[0].id = 1;  // the same id as the root's first entry, other bytes
        DatImage image = with_root(root);
        image.put_node(child_a, a);
        image.put_node(child_b, b);
        place(image);
        auto database = open(image);
        ASSERT_TRUE(database) << error_of(database);
        // The root lists 61 ids and child a adds id 2. Child b repeats id 1, which replaces an
        // entry instead of adding one, so the total is 62.
        EXPECT_EQ(database->directory().size(), 62u);
        // The entry under id 1 now has the offset of file 3, hence the byte '3'.
        EXPECT_EQ(*database->get_file(1), Bytes{'3'});
        EXPECT_EQ(*database->get_file(2), Bytes{'2'});
    }
    {
        SCOPED_TRACE("62 entries do not fit a node");
        DatNode root;
        for (std::uint32_t i = 0; i < 61; ++i) root.entries.push_back(entry(100 + i, 0, 0));
        // A node is 62 branches and a count, 252 bytes, followed by 61 entries of 24 bytes, 1716
        // in all. The 62nd entry would start right at the end, so its first field, bit_flags,
        // already finds nothing to read.
        root.declared_count = 62;
        auto database = open(with_root(root));
        EXPECT_THAT(error_of(database),
                    StartsWith("Binary read error: failed to fill whole buffer; While parsing field 'bit_flags' in "
                               "DatFileEntry (lib/dat/src/database.cpp:"));
    }
    {
        SCOPED_TRACE("a child failing aborts the open");
        DatNode root;
        root.entries = {file_at(1)};
        // Child a is sound and is visited first, but no partial directory is returned: one
        // unreadable child is enough to lose the whole open.
        root.branches = {child_a, PAST_END};
        DatNode a;
        a.entries = {file_at(2)};
        DatImage image = with_root(root);
        image.put_node(child_a, a);
        place(image);
        EXPECT_EQ(error_of(open(image)), "IO error: failed to fill whole buffer");
    }
}

TEST(DatDirectoryTest, FindsEveryIdInListingOrderAndReplacesInPlace) {
    // Ids of one kind differ only in their low bits, others only in their
    // high bits; both must spread over the index and survive its growth.
    DatDirectory directory;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t n = 0; n < 5000; ++n) ids.push_back(0x0D000000u | n);
    // The shift binds tighter than the bitwise or, so these ids run from 0x00800000 to 0xFF800000.
    // None equals an id of the first kind, which leaves 5256 distinct ids.
    for (std::uint32_t n = 0; n < 256; ++n) ids.push_back(n << 24 | 0x800000u);
    for (std::uint32_t n = 0; n < ids.size(); ++n) {
        directory.insert_or_assign(DatFileEntry{.id = ids[n], .offset = n});
    }
    // Assigning to an id already present must keep its index at 7 and the size unchanged; only the
    // offset goes from 7 to 99999.
    directory.insert_or_assign(DatFileEntry{.id = ids[7], .offset = 99999});

    ASSERT_EQ(directory.size(), ids.size());
    for (std::size_t n = 0; n < ids.size(); ++n) {
        ASSERT_EQ(directory.index_of(ids[n]), n) << std::hex << ids[n];
        EXPECT_EQ(directory[n].id, ids[n]);
    }
    EXPECT_EQ(directory.find(ids[7])->offset, 99999u);
    // 0x0D001388 is the first number after the 5000 consecutive ids, and 0x0E000000 differs from a
    // listed id in a single bit.
    for (const std::uint32_t absent : {0u, 0x0D001388u, 0xFFFFFFFFu, 0x0E000000u}) {
        EXPECT_EQ(directory.find(absent), nullptr) << std::hex << absent;
    }
    // Looking up an id in a directory that never held an entry must also give null.
    EXPECT_EQ(DatDirectory().find(1), nullptr);
}

TEST_F(DatDatabaseTest, BlockChainRules) {
    const Bytes payload = testing::pattern_bytes(3 * PAYLOAD, 9);
    const auto at = [](std::uint64_t block) { return static_cast<std::uint32_t>(FIRST_BLOCK + block * BLOCK); };
    // Seven bytes: the number 100 in the first four, a zero byte and two letters. Stored with
    // flags 1, they come back as just the two letters and not as an error.
    const Bytes lrs = [] {
        Bytes bytes;
        testing::put_le32(bytes, 0, 100);
        bytes.insert(bytes.end(), {0x00, 'a', 'b'});
        return bytes;
    }();
    struct Case {
        const char* name;
        DatFileEntry file;
        std::string error;  // empty: the bytes below come back
        Bytes bytes;
    };
    // Each case has blocks of its own, because a block reached by two files would be reported as
    // corruption and hide the rule under test.
    const std::vector<Case> cases = {
        {"size 0 reads nothing, wherever it points", entry(1, 0xFFFFFFF0, 0), "", {}},
        {"fits the first block; its next pointer is not followed", entry(2, at(10), 100), "",
         Bytes(payload.begin(), payload.begin() + 100)},
        {"exactly one payload", entry(3, at(11), PAYLOAD), "", Bytes(payload.begin(), payload.begin() + PAYLOAD)},
        // Block 12 -> 13 (next 0): everything still missing is read on past block 13's end.
        {"the last block supplies the rest", entry(4, at(12), 3 * PAYLOAD), "",
         [&] {
             Bytes bytes(payload.begin(), payload.begin() + PAYLOAD);
             Bytes rest(2 * PAYLOAD, 0);
             for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<std::uint8_t>(i);
             bytes.insert(bytes.end(), rest.begin(), rest.end());
             return bytes;
         }()},
        {"first block past the end", entry(5, 0x10000000, 10), "IO error: failed to fill whole buffer", {}},
        {"next pointer past the end", entry(6, at(20), 2 * PAYLOAD), "IO error: failed to fill whole buffer", {}},
        {"last block runs past the end", entry(7, at(21), 1000), "IO error: failed to fill whole buffer", {}},
        {"malformed LRS gives what decodes", entry(8, at(16), static_cast<std::uint32_t>(lrs.size()), 1), "",
         {'a', 'b'}},
    };

    DatNode root;
    for (const auto& test : cases) root.entries.push_back(test.file);
    DatImage image = with_root(root);
    // The pointer leads past the end, so files 2 and 3 succeed only if a chain stops as soon as
    // the wanted size is reached, even when a payload is used up exactly.
    image.put_block(at(10), 0x7FFFFF00, std::span(payload).first(PAYLOAD));
    image.put_block(at(11), 0x7FFFFF00, std::span(payload).first(PAYLOAD));
    image.put_block(at(12), at(13), std::span(payload).first(PAYLOAD));
    image.put_u32(at(13), 0);
    for (std::uint32_t i = 0; i < 2 * PAYLOAD; ++i) image.put_bytes(at(13) + 4 + i, Bytes{static_cast<std::uint8_t>(i)});
    image.put_block(at(16), 0, lrs);
    image.put_block(at(20), 0x7FFFFF00, std::span(payload).first(PAYLOAD));
    image.put_block(at(21), 0, {});
    // Behind the 4-byte pointer 496 bytes are left, fewer than the 1000 that file 7 asks for.
    image.bytes().resize(at(21) + 500);  // the file ends inside block 21's payload

    auto database = open(image);
    ASSERT_TRUE(database) << error_of(database);
    auto second = DatDatabase::create(path_);
    ASSERT_TRUE(second);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Both ways of fetching must give the same bytes and the same error text.
        for (auto bytes : {database->get_file(test.file.id), read_into(*second, test.file.id)}) {
            EXPECT_EQ(error_of(bytes), test.error);
            // The second condition keeps an unexpected error from being dereferenced; the line
            // above has already reported it.
            if (test.error.empty() && bytes) {
                EXPECT_EQ(*bytes, test.bytes);
            }
        }
    }
}

// The game gives every block to one chain, so chains that meet are
// corruption however they meet (else any number of entries could read the
// same bytes); one file may still be fetched any number of times.
TEST_F(DatDatabaseTest, ChainsThatShareABlockAreCorruption) {
    const auto at = block_at;
    auto database = open(meeting_chains({
        entry(1, at(10), 2 * PAYLOAD),  // blocks 10 -> 11
        entry(2, at(10), 10),           // file 1's first block
        entry(3, at(12), 2 * PAYLOAD),  // 12 -> 11, into file 1's chain
        entry(4, at(13), 2 * PAYLOAD),  // 13 -> the root node's second block
        entry(5, at(10) + 100, 10),     // a block starting inside block 10
        entry(6, at(14), PAYLOAD),      // a block of its own
    }));
    ASSERT_TRUE(database) << error_of(database);

    const auto shared = [](std::uint32_t block, std::uint32_t file_id) {
        return fmt::format("Corruption detected: DAT block at offset {:#x} is reached twice, by the chain of file "
                           "0x{:08X}: block chains may not share blocks",
                           block, file_id);
    };
    // The order matters: file 1 comes first and claims blocks 10 and 11, so later files that touch
    // them are the ones refused. The message gives the offset at which the later chain ran into
    // the overlap: 0xd00, block 11, for file 3, and its own start 0xc64 for file 5. A refusal does
    // not stop file 6 from being read.
    const std::vector<std::pair<std::uint32_t, std::string>> fetches = {
        {1, ""}, {1, ""}, {2, shared(at(10), 2)}, {3, shared(at(11), 3)},
        {4, shared(at(1), 4)}, {5, shared(at(10) + 100, 5)}, {6, ""},
    };
    for (const auto& [file_id, error] : fetches) {
        SCOPED_TRACE(file_id);
        EXPECT_EQ(error_of(database->get_file(file_id)), error);
    }
}

// Readers check their own chains as the database does; whether chains of
// different readers meet is asked once they are done.
TEST_F(DatDatabaseTest, ReadersCheckTheirOwnChainsAndTheDatabaseComparesThem) {
    auto database = open(meeting_chains({
        entry(1, block_at(10), 2 * PAYLOAD),
        entry(2, block_at(12), 2 * PAYLOAD),  // into file 1's chain
        entry(3, block_at(13), 2 * PAYLOAD),  // into the root node
        entry(4, block_at(14), PAYLOAD),
    }));
    ASSERT_TRUE(database) << error_of(database);

    auto first = database->reader();
    auto second = database->reader();
    // The database and a reader may both fetch file 1, as neither is checked against the other at
    // the time of reading.
    EXPECT_EQ(read_into(first, 1).value(), database->get_file(1).value());
    EXPECT_EQ(error_of(second.get_file(4)), "");
    const std::vector<const DatDatabase::Reader*> both = {&first, &second};
    // The first reader has used blocks 10 and 11, the second only block 14.
    EXPECT_FALSE(database->readers_share_blocks(both));
    EXPECT_EQ(error_of(second.get_file(2)), "");  // alone, it meets no other chain
    // File 2 runs from block 12 into 11, which the first reader has used as well, so the answer
    // changes although both fetches succeeded.
    EXPECT_TRUE(database->readers_share_blocks(both));
    // The directory's own blocks are known from the open, so a reader refuses a chain into the
    // root node at once, without any comparison.
    EXPECT_THAT(error_of(second.get_file(3)), StartsWith("Corruption detected: DAT block at offset 0x"));
}

TEST_F(DatDatabaseTest, BlockSizeBelowFourWrapsThePayload) {
    // A payload of 2 - 4 bytes wraps to nearly 4 GiB, so the first block
    // supplies everything even though its next pointer is not 0.
    DatNode root;
    root.entries = {entry(1, 4096, 300)};
    DatImage image(BLOCK);
    image.put_header(testing::make_dat_header(2, 1024));
    // The node is read the same way: 1716 bytes straight from 1028.
    image.put_u32(1024, 0xBEEF);
    image.put_bytes(1028, encode_dat_node(root));
    const Bytes bytes = testing::pattern_bytes(300, 4);
    image.put_u32(4096, 0xDEAD);
    image.put_bytes(4100, bytes);
    auto database = open(image);
    ASSERT_TRUE(database) << error_of(database);
    EXPECT_EQ(*database->get_file(1), bytes);
}

}  // namespace
}  // namespace pak::dat

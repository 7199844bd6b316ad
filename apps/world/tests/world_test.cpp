// The generated world must be readable by the project's readers, coherent
// enough for the boot-pack walk, and sliceable by pak-slice.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "boot/keep_set.hpp"
#include "input/bundle.hpp"
#include "dat/archive.hpp"
#include "dat/database.hpp"
#include "dat/file_type/setup_model.hpp"
#include "dat/file_type/surface.hpp"
#include "dat/file_type/surface_texture.hpp"
#include "dat/file_type/texture.hpp"
#include "dat/landblock.hpp"
#include "dat_testing/builders.hpp"
#include "manifest/manifest.hpp"
#include "run_binary.hpp"
#include "world.hpp"
#include "landblock_records.hpp"
#include "world_layout.hpp"

namespace pak::world {
namespace {

using dat::testing::TempDir;

// A world of a few thousand files: big enough for the boot neighbourhood and
// every kind of file, small enough to generate in well under a second.
constexpr double TINY_SCALE = 0.003;
// SetUpTestSuite and ModelRecordsDecodeUnlessDamaged must use the same seed and scale, because the
// latter rebuilds the layout to learn which files are damaged.
constexpr std::uint64_t SEED = 7;

class GeneratedWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new TempDir();
        auto generated = generate_world({.seed = SEED, .scale = TINY_SCALE, .output = directory_->path()});
        ASSERT_TRUE(generated.has_value()) << generated.error().display();
        summaries_ = new std::vector<NamespaceSummary>(std::move(*generated));
    }
    // If generation failed, summaries_ is still null here, and deleting a null pointer does
    // nothing.
    static void TearDownTestSuite() {
        delete summaries_;
        delete directory_;
    }

    static std::filesystem::path path(const char* name) { return directory_->path() / name; }

    static tools::InputFiles all_inputs() {
        tools::InputFiles options;
        options.input = path(CORE_FILE_NAME);
        options.eor_portal = path(PORTAL_FILE_NAME);
        options.eor_cell = path(CELL_FILE_NAME);
        options.eor_local = path(LOCAL_FILE_NAME);
        return options;
    }

    // Label and file name are both compared, because the core archive carries the eor labels as
    // well as the DAT files. The pair must be one that generate_world reported, since the match is
    // dereferenced directly.
    static const NamespaceSummary& summary_of(const std::string& label, const char* file_name) {
        return *std::find_if(summaries_->begin(), summaries_->end(), [&](const NamespaceSummary& summary) {
            return summary.label == label && summary.path.filename() == file_name;
        });
    }

    // Held by pointer so that the directory and the world come into being in SetUpTestSuite, not
    // during static initialisation.
    static inline TempDir* directory_ = nullptr;
    static inline std::vector<NamespaceSummary>* summaries_ = nullptr;
};

TEST_F(GeneratedWorld, EveryDatFileOpensAndEveryFileIsFetchable) {
    struct Case {
        const char* file_name;
        const char* label;
        std::uint32_t block_size;
    };
    // The core archive is not a case here: it is read through TmaReader and has its own test
    // below.
    for (const Case& c : {Case{PORTAL_FILE_NAME, "eor/portal", 1024}, Case{CELL_FILE_NAME, "eor/cell", 256},
                          Case{LOCAL_FILE_NAME, "eor/local", 1024}}) {
        SCOPED_TRACE(c.file_name);
        auto database = dat::DatDatabase::create(path(c.file_name));
        ASSERT_TRUE(database.has_value()) << database.error().display();
        EXPECT_EQ(database->header().block_size, c.block_size);
        const NamespaceSummary& summary = summary_of(c.label, c.file_name);
        EXPECT_EQ(database->directory().size(), summary.files);
        // Totals over the whole directory, compared with what the generator counted while writing.
        // A file that came back short or long would shift the byte sum.
        std::uint64_t bytes = 0;
        std::uint64_t compressed = 0;
        for (const dat::DatFileEntry& entry : database->directory()) {
            const std::uint32_t id = entry.id;
            auto file = database->get_file(id);
            ASSERT_TRUE(file.has_value()) << std::hex << id << ": " << file.error().display();
            bytes += file->size();
            compressed += entry.is_compressed() ? 1 : 0;
        }
        // LRS round trip: the reader returns exactly the bytes generated.
        EXPECT_EQ(bytes, summary.content_bytes);
        EXPECT_EQ(compressed, summary.lrs_files);
        // Without this, a world with no compressed file would pass the comparison above as 0 == 0
        // and leave decompression untested.
        EXPECT_GT(compressed, 0u);
    }
}

// Records decode exactly where the layout did not damage them: the encoders
// write the layouts the decoders read, and the damaged variants really fail.
TEST_F(GeneratedWorld, ModelRecordsDecodeUnlessDamaged) {
    // Built afresh from the fixture's seed and scale, so is_damaged gives the same answers the
    // generator acted on.
    const WorldLayout layout(SEED, TINY_SCALE);
    auto portal = dat::DatDatabase::create(path(PORTAL_FILE_NAME));
    ASSERT_TRUE(portal.has_value());
    const auto decodes = [](std::uint32_t kind, const std::vector<std::uint8_t>& bytes) {
        switch (kind) {
            case 0x02: {
                ByteCursor cursor(bytes);
                return dat::SetupModel::unpack(cursor).has_value();
            }
            case 0x05: return dat::SurfaceTexture::unpack(bytes).has_value();
            case 0x08: return dat::Surface::unpack(bytes).has_value();
            // Only 0x06 gets here, because the loop below skips every kind without a decoder in
            // this switch. A kind added to that filter needs a case here too.
            default: return dat::Texture::unpack(bytes).has_value();
        }
    };
    // By kind: first counts the files that decoded, second those that did not. A new kind starts
    // at zero for both.
    std::map<std::uint32_t, std::pair<int, int>> decoded_and_damaged;
    for (const dat::DatFileEntry& entry : portal->directory()) {
        const std::uint32_t id = entry.id;
        // The top byte of a portal id is its kind: 0x08000012 >> 24 gives 0x08, a surface.
        const std::uint32_t kind = id >> 24;
        if (kind != 0x02 && kind != 0x05 && kind != 0x06 && kind != 0x08) continue;
        const bool decoded = decodes(kind, portal->get_file(id).value());
        // A texture may repeat another texture's bytes, damage included.
        if (kind != 0x06) {
            EXPECT_EQ(decoded, !layout.is_damaged(id)) << std::hex << id;
        }
        // Textures are counted too, although the exact check above leaves them out, so the ratio
        // below is the only limit on how many may fail.
        decoded_and_damaged[kind].first += decoded ? 1 : 0;
        decoded_and_damaged[kind].second += decoded ? 0 : 1;
    }
    // Damage is the exception (2 % of files, more by chance in a tiny world).
    for (const auto& [kind, counts] : decoded_and_damaged) {
        // More than three must decode for each that fails: with 2 failures, 7 decoded files pass
        // and 6 do not. With no failures, one decoded file is enough.
        EXPECT_GT(counts.first, 3 * counts.second) << std::hex << kind;
    }

    auto cell = dat::DatDatabase::create(path(CELL_FILE_NAME));
    ASSERT_TRUE(cell.has_value());
    for (const std::uint32_t landblock : tools::spawn_neighborhood_cells(BOOT_LANDBLOCK)) {
        // The landblock number fills the upper 16 bits of a cell file id, so 0xA9B4 becomes
        // 0xA9B40000 before the suffix is added. The value() call requires the file to exist even
        // for the damaged neighbour: only its content may be bad.
        const auto info = dat::landblock::LandblockInfo::unpack(
            cell->get_file((landblock << 16) | LANDBLOCK_INFO_FILE_SUFFIX).value());
        EXPECT_EQ(info.has_value(), landblock != DAMAGED_BOOT_NEIGHBOUR) << std::hex << landblock;
        if (info) {
            EXPECT_FALSE(info->objects.empty());
        }
    }
}

TEST_F(GeneratedWorld, CoreArchiveHoldsCoreAndRetailNamespaces) {
    auto reader = dat::TmaReader::open(path(CORE_FILE_NAME));
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    std::vector<std::string> labels;
    for (const auto& span : reader->namespace_spans()) {
        auto label = dat::ResourceNamespace::from_bytes(span.namespace_field);
        ASSERT_TRUE(label.has_value());
        labels.emplace_back(label->as_str());
    }
    // Compares whole vectors, so the order of the spans counts, and a namespace split into two
    // spans would fail.
    EXPECT_EQ(labels, (std::vector<std::string>{"eor/cell", "eor/local", "eor/portal", "tessmarrow/core"}));
    for (std::uint32_t index = 0; index < reader->entry_count(); ++index) {
        auto entry = reader->read_entry_at(index);
        ASSERT_TRUE(entry.has_value());
        // Importers pass over entries with this flag, as pak-baseline does, so a flagged entry
        // would be missing from what they read.
        EXPECT_EQ(entry->flags & dat::TMA_FLAG_SKIP_IMPORT, 0);
        auto label = entry->namespace_id();
        ASSERT_TRUE(label.has_value());
        // Fetches the entry a second time, by namespace and id instead of by index, so the two
        // ways of finding it must agree on the size.
        auto file = reader->get_file_in_namespace(label->as_str(), entry->file_id);
        ASSERT_TRUE(file.has_value()) << file.error().display();
        EXPECT_EQ(file->size(), entry->size);
    }
}

TEST_F(GeneratedWorld, SameSeedGivesTheSameBytesAndAnotherSeedDoesNot) {
    // The worlds use the same four file names, so each needs a directory of its own.
    TempDir again;
    TempDir other;
    ASSERT_TRUE(generate_world({.seed = SEED, .scale = TINY_SCALE, .output = again.path()}).has_value());
    ASSERT_TRUE(generate_world({.seed = SEED + 1, .scale = TINY_SCALE, .output = other.path()}).has_value());
    for (const char* name : {PORTAL_FILE_NAME, CELL_FILE_NAME, LOCAL_FILE_NAME, CORE_FILE_NAME}) {
        SCOPED_TRACE(name);
        const auto original = dat::testing::read_file_bytes(path(name));
        ASSERT_TRUE(original.has_value());
        EXPECT_EQ(dat::testing::read_file_bytes(again / name).value(), *original);
        // Each of the four files must depend on the seed; one that ignored it would fail here.
        EXPECT_NE(dat::testing::read_file_bytes(other / name).value(), *original);
    }
}

// A patch changes the local DAT file only, and there exactly the files asked for.
TEST_F(GeneratedWorld, APatchedWorldDiffersInThatManyLocalFiles) {
    TempDir patched;
    ASSERT_TRUE(generate_world({.seed = SEED, .scale = TINY_SCALE, .patched_local_files = 5, .output = patched.path()})
                    .has_value());
    for (const char* name : {PORTAL_FILE_NAME, CELL_FILE_NAME, CORE_FILE_NAME}) {
        EXPECT_EQ(dat::testing::read_file_bytes(patched / name).value(), dat::testing::read_file_bytes(path(name)).value())
            << name;
    }
    auto original = dat::DatDatabase::create(path(LOCAL_FILE_NAME));
    auto changed = dat::DatDatabase::create(patched / LOCAL_FILE_NAME);
    ASSERT_TRUE(original.has_value() && changed.has_value());
    ASSERT_EQ(changed->directory().size(), original->directory().size());
    std::size_t differing = 0;
    for (const dat::DatFileEntry& entry : original->directory()) {
        const auto before = original->get_file(entry.id);
        const auto after = changed->get_file(entry.id);
        ASSERT_TRUE(before.has_value() && after.has_value()) << std::hex << entry.id;
        differing += *before != *after ? 1 : 0;
    }
    EXPECT_EQ(differing, 5u);
}

TEST_F(GeneratedWorld, ContentRepeatsWithinAndAcrossNamespaces) {
    auto bundle = tools::read_input_bundle(all_inputs());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().debug();
    // The set holds every namespace in which a content occurs, so the map's size is the number of
    // distinct contents.
    std::map<std::string, std::set<std::string>> labels_by_content;  // by SHA-256
    std::size_t empty = 0;
    for (const auto& [key, bytes] : bundle->entries) {
        labels_by_content[manifest::sha256_hex(bytes)].insert(key.label);
        empty += bytes.empty() ? 1 : 0;
    }
    // Every copy after the first counts as a repeat: 1000 entries with 930 distinct contents give
    // 70, a share of 0.07. Empty files count as well, since they all have the same hash.
    const std::size_t repeated = bundle->entries.size() - labels_by_content.size();
    const double share = static_cast<double>(repeated) / static_cast<double>(bundle->entries.size());
    EXPECT_GT(share, 0.03);
    EXPECT_LT(share, 0.15);
    EXPECT_GT(empty, 0u);
    // A content listed under two labels was found in two namespaces.
    const bool across = std::any_of(labels_by_content.begin(), labels_by_content.end(),
                                    [](const auto& content) { return content.second.size() > 1; });
    EXPECT_TRUE(across);
    EXPECT_EQ(bundle->source.portal_dat_iteration, 2072u);
}

TEST_F(GeneratedWorld, BootKeepSetWalksRealChains) {
    auto bundle = tools::read_input_bundle(all_inputs());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().debug();
    const dat::KeepSet keep = tools::compute_boot_keep_set(bundle->entries, BOOT_LANDBLOCK);
    // Beyond the 10 fixed and 18 landblock keys: models, surfaces, surface
    // textures, textures and palettes, some of them missing from the bundle.
    EXPECT_GT(keep.size(), 28u + 100u);
    std::set<std::uint32_t> kinds;
    std::size_t missing = 0;
    for (const auto& key : keep) {
        if (key.label != "eor/portal") continue;
        kinds.insert(key.file_id >> 24);
        // The keep set may name files the bundle lacks, because the walk records a reference even
        // when its target is absent. The key is rebuilt as a BundleKey to look it up in the
        // entries.
        missing += bundle->entries.contains(tools::BundleKey{key.label, key.file_id}) ? 0 : 1;
    }
    // Of these kinds only 0x06 also occurs among FIXED_PORTAL_IDS, so the other five must come
    // from following references out of the landblocks.
    for (const std::uint32_t kind : {0x01u, 0x02u, 0x04u, 0x05u, 0x06u, 0x08u}) {
        EXPECT_TRUE(kinds.contains(kind)) << std::hex << kind;
    }
    EXPECT_GT(missing, 0u);
}

TEST_F(GeneratedWorld, PakSliceRunsOverTheWorld) {
    for (const char* schema : {"1", "2"}) {
        SCOPED_TRACE(schema);
        // A new directory for each schema, so the second run cannot pass on a boot.tma left by the
        // first.
        TempDir output;
        const auto options = all_inputs();
        const auto result = tools::testing::run_pak_slice(
            {"--input", options.input->string(), "--eor-portal", options.eor_portal->string(), "--eor-cell",
             options.eor_cell->string(), "--eor-local", options.eor_local->string(), "--manifest-version", schema,
             "--output", (output / "out").string()});
        // A failed run shows the tool's standard error here, and its standard output if the
        // closing line is absent.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("pak-slice: done"), std::string::npos) << result.out;
        EXPECT_TRUE(std::filesystem::exists(output / "out" / "boot.tma"));
    }
}

}  // namespace
}  // namespace pak::world

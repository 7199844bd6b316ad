// Writes the seed corpus of every fuzz target: small valid files of each
// kind, built with the test builders or field by field, so that the fuzzers
// start from inputs that reach deep into each decoder.
//
//   fuzz_make_corpus <corpus directory>
//
// Files are named "seed-*" and rewritten on every run; the other files of a
// corpus are left alone: "campaign-*" inputs kept from local fuzzing campaigns
// (a coverage-preserving minimal subset) and "regression-*" inputs that once
// made a target fail.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dat/geometry.hpp"
#include "dat_testing/builders.hpp"
#include "dat_testing/fixture_bytes.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "rebake/state.hpp"

namespace {

using pak::dat::testing::Bytes;
namespace testing = pak::dat::testing;

using testing::ByteWriter;

// Record builders such as setup_model and landblock_info lay out single game records as bytes; the
// write_ functions turn these and other data into archives, DAT files, bundles and manifests, and
// hand each result to CorpusWriter under the name of its target. main runs them one after the
// other on a single writer, whose count and failure flag it reads at the end. The byte layouts
// here mirror those the targets read, so a layout change on one side needs the same change on the
// other.
class CorpusWriter {
public:
    explicit CorpusWriter(std::filesystem::path root) : root_(std::move(root)) {}

    void write(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) {
        const auto directory = root_ / target;
        std::filesystem::create_directories(directory);
        const auto path = directory / ("seed-" + std::string(name));
        if (auto written = testing::write_file_bytes(path, bytes); !written) {
            // A failed write is reported and remembered, not fatal: the remaining seeds are still
            // written, and main turns the flag into exit status 1.
            std::fprintf(stderr, "make_corpus: %s\n", written.error().display().c_str());
            failed_ = true;
        }
        ++count_;
    }

    bool failed() const { return failed_; }
    std::size_t count() const { return count_; }

private:
    std::filesystem::path root_;
    bool failed_ = false;
    std::size_t count_ = 0;
};

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// ---- game records ----

Bytes setup_model(std::uint32_t id, const std::vector<std::uint32_t>& part_ids, std::uint32_t flags, bool rich) {
    const auto parts = static_cast<std::uint32_t>(part_ids.size());
    ByteWriter out;
    out.u32(id).u32(flags).u32(parts);
    for (const auto part : part_ids) out.u32(part);
    // Bit 0x1 adds one 32-bit value per part and bit 0x2 three floats per part. Neither array has
    // a count of its own, so both must follow the number of parts written above.
    if (flags & 0x1) {
        for (std::uint32_t i = 0; i < parts; ++i) out.u32(0x100 + i);
    }
    if (flags & 0x2) {
        for (std::uint32_t i = 0; i < parts; ++i) out.f32(1).f32(2).f32(3);
    }
    if (!rich) {
        // The five zeros are the counts of both location tables, the placements, the cylinder
        // spheres and the spheres; the 16 zero bytes after them are the four scalars.
        out.u32(0).u32(0).i32(0).u32(0).u32(0).zeros(16);
        out.append(testing::bounding_sphere(1)).append(testing::bounding_sphere(2)).u32(0).zeros(20);
        return out.bytes();
    }
    // Each location entry is a key, a 32-bit value and a frame, 4 + 32 bytes, after the table's
    // count of 1.
    out.u32(1).u32(7).u32(0).append(testing::placement_frame(0));         // locations_1
    out.u32(1).u32(8).u32(1).append(testing::placement_frame(1));         // locations_2
    out.i32(2);                                // placements
    // The key of the first placement. One frame per part follows it, again without a count, and
    // only then the number of hooks.
    out.u32(0);
    for (std::uint32_t i = 0; i < parts; ++i) out.append(testing::placement_frame(2));
    out.u32(4);                                // hooks: type 5 short and long, 13, 2
    // Hooks are padded to four bytes from their start. The short form takes 4 + 4 + 1 + 2 = 11
    // bytes and needs one zero; the long form below has two bytes more, 13, and needs three.
    out.u32(5).u32(0).u8(1).u16(0x7FFF).zeros(1);
    out.u32(5).u32(0).u8(1).u16(0x8000).u16(3).zeros(3);
    out.u32(13).u32(0).zeros(40);
    out.u32(2).u32(0).u32(9);
    // The second placement, with key 1, its own set of frames and a single hook of type 26, whose
    // payload is 40 bytes like that of type 13.
    out.u32(1);
    for (std::uint32_t i = 0; i < parts; ++i) out.append(testing::placement_frame(3));
    out.u32(1).u32(26).u32(0).zeros(40);
    out.u32(1).f32(0).f32(0).f32(0).f32(1).f32(2);  // cyl_spheres
    out.u32(2).append(testing::bounding_sphere(3)).append(testing::bounding_sphere(4));                 // spheres
    out.f32(1).f32(1).f32(1).f32(1).append(testing::bounding_sphere(5)).append(testing::bounding_sphere(6));
    out.u32(1).u32(3).append(testing::placement_frame(4)).u32(0xFFFFFF).f32(1).f32(2).f32(3);  // lights
    out.u32(0x0A000001).u32(0).u32(5).u32(0).u32(0x0D000001);
    return out.bytes();
}

// The count goes into a single byte, so pass at most 127 ids: from 0x80 on, a reader takes the
// byte as the start of a two-byte or four-byte count.
Bytes graphics_object(const std::vector<std::uint32_t>& surface_ids) {
    ByteWriter out;
    out.u32(0x01000000).u32(0).u8(static_cast<std::uint8_t>(surface_ids.size()));
    for (const auto id : surface_ids) out.u32(id);
    return out.bytes();
}

// Type 0x1 has neither bit 0x2 nor bit 0x4, so one colour value follows it instead of two ids.
Bytes colour_surface() { return ByteWriter().u32(0x1).u32(0xFF0000FF).f32(0).f32(1).f32(0.5f).bytes(); }

// surface_type must have bit 0x2 or 0x4 set; without them a reader takes the first id as a colour
// and the second as the first of the three floats.
Bytes textured_surface(std::uint32_t surface_type, std::uint32_t surface_texture_id, std::uint32_t palette_id) {
    return ByteWriter().u32(surface_type).u32(surface_texture_id).u32(palette_id).f32(0).f32(1).f32(0.5f).bytes();
}

Bytes surface_texture(std::uint32_t id, const std::vector<std::uint32_t>& texture_ids) {
    ByteWriter out;
    out.u32(id).u32(1).u8(2).i32(static_cast<std::int32_t>(texture_ids.size()));
    for (const auto texture_id : texture_ids) out.u32(texture_id);
    return out.bytes();
}

// The length is both declared in the record and used to generate the image bytes, so it must not
// be negative: the cast would turn it into a huge size. Formats 0x29 and 0x65 need a palette id,
// since their readers take four more bytes after the image.
Bytes texture(std::uint32_t id, std::uint32_t format, std::int32_t length, std::optional<std::uint32_t> palette_id) {
    ByteWriter out;
    out.u32(id).u32(0).u32(4).u32(4).u32(format).i32(length);
    out.append(testing::pattern_bytes(static_cast<std::size_t>(length), id));
    if (palette_id) out.u32(*palette_id);
    return out.bytes();
}

ByteWriter& portal(ByteWriter& out, const std::vector<std::uint16_t>& stabs) {
    out.u16(1).u16(0x0100).u16(2).u16(static_cast<std::uint16_t>(stabs.size()));
    for (const auto stab : stabs) out.u16(stab);
    // An odd number of 16-bit stabs is padded back to four bytes: three take 6 bytes and 2 of
    // padding, two take 4 and none.
    if (stabs.size() % 2 != 0) out.zeros(2);
    return out;
}

Bytes landblock_info(std::uint32_t id, const std::vector<std::uint32_t>& objects,
                     const std::vector<std::uint32_t>& buildings, bool restrictions) {
    ByteWriter out;
    out.u32(id).u32(3).u32(static_cast<std::uint32_t>(objects.size()));
    for (const auto object : objects) out.u32(object).append(testing::placement_frame(10));
    // Both fields are 16 bits wide. Bit 0x0001 of the second announces the restriction table,
    // which comes after the last building.
    out.u16(static_cast<std::uint16_t>(buildings.size())).u16(restrictions ? 0x0001 : 0x0000);
    for (const auto building : buildings) {
        // The final 2 is the portal count and must match the portal calls below, one with an odd
        // number of stabs and one with an even number, so both padding cases occur in each
        // building.
        out.u32(building).append(testing::placement_frame(20)).u32(4).u32(2);
        portal(out, {1, 2, 3});
        portal(out, {4, 5});
    }
    // Two entries, a bucket size of 8, then the key and value pairs 1, 10 and 2, 20.
    if (restrictions) out.u16(2).u16(8).u32(1).u32(10).u32(2).u32(20);
    return out.bytes();
}

// ---- per target ----

void write_lrs(CorpusWriter& corpus) {
    const auto text = text_bytes("the quick brown fox jumps over the lazy dog; the quick brown fox jumps again");
    corpus.write("fuzz_lrs", "text", compress_lrs(text));
    corpus.write("fuzz_lrs", "pattern", compress_lrs(testing::pattern_bytes(600, 7, true)));
    corpus.write("fuzz_lrs", "noise", compress_lrs(testing::pattern_bytes(200, 8, false)));
    corpus.write("fuzz_lrs", "run", compress_lrs(Bytes(300, 0xAB)));
    corpus.write("fuzz_lrs", "short", Bytes{1, 2, 3});
}

Bytes dat_file(const DatBuilderOptions& options, const std::vector<testing::DatFileSpec>& files) {
    const testing::TempDir directory;
    const auto path = directory / "seed.dat";
    if (auto built = testing::write_dat(path, options, files); !built) {
        std::fprintf(stderr, "make_corpus: %s\n", built.error().display().c_str());
        return {};
    }
    return testing::read_file_bytes(path).value_or(Bytes{});
}

void write_dat_database(CorpusWriter& corpus) {
    const auto record = [](std::uint32_t id, Bytes bytes, bool compress = false) {
        return testing::DatFileSpec{id, std::move(bytes), {.lrs_compress = compress}};
    };
    DatBuilderOptions small{.block_size = 256, .master_map_id = 7};
    corpus.write("fuzz_dat_database", "two-files",
                 dat_file(small, {record(0x0E000002, text_bytes("portal")),
                                  record(0x06005EE5, testing::pattern_bytes(600, 3, true), true)}));
    DatBuilderOptions deep{.block_size = 128, .max_entries_per_node = 2};
    std::vector<testing::DatFileSpec> files;
    for (std::uint32_t i = 0; i < 9; ++i) {
        files.push_back(record(0x01000000 + i, testing::pattern_bytes(40 + 60 * i, i, i % 2 == 0), i % 3 == 0));
    }
    files.push_back(record(0x01000100, {}));
    corpus.write("fuzz_dat_database", "deep-tree", dat_file(deep, files));
    corpus.write("fuzz_dat_database", "empty-directory", dat_file({.block_size = 64}, {}));
}

void write_tma_reader(CorpusWriter& corpus) {
    const auto landblock = landblock_info(0xA9B4FFFE, {0x02000001}, {0x01000002}, true);
    testing::TmaBuilder builder;
    // One archive mixes plain, compressed, flagged and empty records over three namespaces.
    builder.add("eor/portal", 0x02000001, setup_model(0x02000001, {0x01000001}, 0, false))
        .add_compressed("eor/portal", 0x06000001, testing::pattern_bytes(900, 4, true))
        .add("eor/cell", 0xA9B4FFFE, landblock)
        .add("tessmarrow/core", 1, text_bytes("skipped"), pak::dat::TMA_FLAG_SKIP_IMPORT)
        .add("tessmarrow/core", 2, {});
    corpus.write("fuzz_tma_reader", "three-namespaces", builder.bytes());
    corpus.write("fuzz_tma_reader", "empty", testing::TmaBuilder().bytes());

    // This archive comes from write_tma rather than from TmaBuilder, so the reader's seeds cover
    // the output of both.
    const testing::TempDir directory;
    const auto path = directory / "seed.tma";
    const std::vector<testing::TmaFileSpec> files = {
        {"eor/portal", 0x0E000002, testing::pattern_bytes(700, 5, true)},
        {"eor/portal", 0x0E000007, text_bytes("stored raw")},
        {"eor/cell", 0xA9B4FFFF, testing::pattern_bytes(64, 6)},
    };
    if (testing::write_tma(path, files)) {
        corpus.write("fuzz_tma_reader", "stream-writer", testing::read_file_bytes(path).value_or(Bytes{}));
    }
}

// Inputs whose entries add up past the target's budget of 256 KiB, and small
// ones that stay below it.
void write_input_bundle(CorpusWriter& corpus) {
    // Three records of 128 KiB make 384 KiB once expanded, past the budget, although runs of zeros
    // compress to very little input.
    const Bytes zeros = Bytes(128 * 1024, 0);
    testing::TmaBuilder three;
    for (std::uint32_t id = 1; id <= 3; ++id) three.add_compressed("tessmarrow/core", id, zeros);
    corpus.write("fuzz_input_bundle", "archive-three-frames", three.bytes());

    auto one_frame = three.layout();
    // Points each entry at the first frame, which works because the three records hold the same
    // bytes. The sum of the recorded sizes stays at 384 KiB.
    for (auto& entry : one_frame.entries) entry.offset = one_frame.entries.front().offset;
    corpus.write("fuzz_input_bundle", "archive-records-of-one-frame", testing::encode_tma(one_frame));

    std::vector<testing::DatFileSpec> expanding;
    // Five files of 64 KiB expand to 320 KiB, over the budget of 256 KiB.
    for (std::uint32_t id = 1; id <= 5; ++id) expanding.push_back({id, Bytes(64 * 1024, 0), {.lrs_compress = true}});
    corpus.write("fuzz_input_bundle", "dat-expanding-files", dat_file({.block_size = 256}, expanding));

    // 4 bytes and 128 KiB together stay within the budget, so this seed can reach the check of the
    // bundle's total.
    corpus.write("fuzz_input_bundle", "archive-small",
                 testing::TmaBuilder().add("eor/cell", 1, text_bytes("cell")).add_compressed("eor/cell", 2, zeros).bytes());
    corpus.write("fuzz_input_bundle", "dat-small",
                 dat_file({.block_size = 64}, {{7, text_bytes("seven"), {}}, {8, Bytes(4000, 1), {.lrs_compress = true}}}));
}

void write_records(CorpusWriter& corpus) {
    corpus.write("fuzz_setup_model", "bare", setup_model(0x02000001, {}, 0, false));
    corpus.write("fuzz_setup_model", "parts", setup_model(0x02000002, {0x01000001, 0x01000002}, 0x3, false));
    corpus.write("fuzz_setup_model", "rich", setup_model(0x02000003, {0x01000001, 0x02000001}, 0x3, true));
    // Flag 0x4 is neither 0x1 nor 0x2, so both per-part arrays are absent while the later tables
    // are filled.
    corpus.write("fuzz_setup_model", "rich-no-flags", setup_model(0x02000004, {0x01000003}, 0x4, true));

    corpus.write("fuzz_surface", "colour", colour_surface());
    corpus.write("fuzz_surface", "texture", textured_surface(0x2, 0x05000001, 0x04000001));
    corpus.write("fuzz_surface", "texture-no-palette", textured_surface(0x6, 0x05000002, 0));

    corpus.write("fuzz_surface_texture", "three", surface_texture(0x05000001, {0x06000001, 0x06000002, 0x06000003}));
    corpus.write("fuzz_surface_texture", "none", surface_texture(0x05000002, {}));

    corpus.write("fuzz_texture", "palette-8", texture(0x06000001, 0x29, 16, 0x04000001));
    // The 0 is a palette id that is present and takes four bytes, unlike std::nullopt below, which
    // writes nothing.
    corpus.write("fuzz_texture", "palette-16", texture(0x06000002, 0x65, 8, 0));
    corpus.write("fuzz_texture", "plain", texture(0x06000003, 21, 32, std::nullopt));

    corpus.write("fuzz_landblock_info", "empty", landblock_info(0xA9B4FFFE, {}, {}, false));
    corpus.write("fuzz_landblock_info", "full",
                 landblock_info(0xA9B4FFFE, {0x02000001, 0x01000001}, {0x01000002}, true));
    corpus.write("fuzz_landblock_info", "buildings", landblock_info(0xA8B3FFFE, {}, {0x01000003, 0x01000004}, false));

    // The head must encode the same number as count, or the list ends too early or leaves bytes
    // over. Both {0x80, 0x02} and {0xC0, 0x00, 0x02, 0x00} stand for 2, in the two longer forms of
    // the count.
    const auto with_head = [](std::vector<std::uint8_t> head, std::uint32_t count) {
        ByteWriter out;
        out.zeros(8);
        for (const auto byte : head) out.u8(byte);
        for (std::uint32_t i = 0; i < count; ++i) out.u32(0x08000000 + i);
        return out.bytes();
    };
    corpus.write("fuzz_gfx_obj_surfaces", "one-byte", with_head({0x03}, 3));
    corpus.write("fuzz_gfx_obj_surfaces", "two-byte", with_head({0x80, 0x02}, 2));
    corpus.write("fuzz_gfx_obj_surfaces", "four-byte", with_head({0xC0, 0x00, 0x02, 0x00}, 2));
}

// One bundle entry in the fuzz_boot_walk input layout.
void bundle_entry(ByteWriter& out, bool cell, std::uint32_t file_id, std::span<const std::uint8_t> bytes) {
    // The size field has 16 bits, so a record must stay below 65536 bytes; a longer one would have
    // its size cut and the entries after it misread.
    out.u8(cell ? 1 : 0).u32(file_id).u16(static_cast<std::uint16_t>(bytes.size())).append(bytes);
}

void write_boot_walk(CorpusWriter& corpus) {
    // A setup of a graphics object whose surface leads to a surface texture,
    // a texture and its palette; a building that is a graphics object with a
    // colour surface; and a neighbour landblock that places the setup again.
    ByteWriter world;
    // The upper half of 0xA9B4FFFE, the landblock info that follows as the first entry.
    world.u16(0xA9B4);
    bundle_entry(world, true, 0xA9B4FFFE, landblock_info(0xA9B4FFFE, {0x02000001}, {0x01000002}, true));
    // 0xA8B3 lies one below 0xA9B4 in each of its two bytes. The second object, 0x0D000001, has no
    // entry in this bundle.
    bundle_entry(world, true, 0xA8B3FFFE, landblock_info(0xA8B3FFFE, {0x02000001, 0x0D000001}, {}, false));
    bundle_entry(world, false, 0x02000001, setup_model(0x02000001, {0x01000001, 0x02000002}, 0x1, true));
    // Nested in the setup above and naming the same graphics object, so 0x01000001 is reached
    // along two ways.
    bundle_entry(world, false, 0x02000002, setup_model(0x02000002, {0x01000001}, 0, false));
    bundle_entry(world, false, 0x01000001, graphics_object({0x08000001, 0x08000002}));
    bundle_entry(world, false, 0x01000002, graphics_object({0x08000003}));
    bundle_entry(world, false, 0x08000001, textured_surface(0x2, 0x05000001, 0x04000001));
    bundle_entry(world, false, 0x08000002, textured_surface(0x4, 0x05000002, 0));
    bundle_entry(world, false, 0x08000003, colour_surface());
    // The first texture id, 0x06000009, has no entry in this bundle, while the second has one.
    bundle_entry(world, false, 0x05000001, surface_texture(0x05000001, {0x06000009, 0x06000001}));
    bundle_entry(world, false, 0x05000002, surface_texture(0x05000002, {0x06000002}));
    bundle_entry(world, false, 0x06000001, texture(0x06000001, 0x29, 16, 0x04000002));
    bundle_entry(world, false, 0x06000002, texture(0x06000002, 21, 16, std::nullopt));
    corpus.write("fuzz_boot_walk", "world", world.bytes());

    ByteWriter corner;
    // Landblock 0 has no info entry of its own here; only its neighbour 0x0001FFFE does. That one
    // places a graphics object directly, and the chain ends at texture 0x06005EE5, which has no
    // entry either.
    corner.u16(0x0000);
    bundle_entry(corner, true, 0x0001FFFE, landblock_info(0x0001FFFE, {0x01000001}, {}, false));
    bundle_entry(corner, false, 0x01000001, graphics_object({0x08000001}));
    bundle_entry(corner, false, 0x08000001, textured_surface(0x2, 0x05000001, 0));
    bundle_entry(corner, false, 0x05000001, surface_texture(0x05000001, {0x06005EE5}));
    corpus.write("fuzz_boot_walk", "corner", corner.bytes());
}

// ---- namespace catalogs ----

pak::manifest::Digest16 digest_from(std::uint8_t seed) {
    pak::manifest::Digest16 digest;
    // Steps of 17 cut to 8 bits make digests that differ by seed and can be repeated: seed 1 gives
    // 1, 18, 35 and so on.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(seed + 17 * i);
    return digest;
}

void write_catalog(CorpusWriter& corpus, std::string_view name, std::uint8_t flags,
                   std::vector<pak::manifest::CatalogEntry> entries) {
    const auto bytes = pak::manifest::NamespaceCatalog("eor/portal", flags, std::move(entries)).encode();
    // A catalog that does not encode is left out without a message, unlike in
    // write_client_manifest, where value() throws.
    if (bytes) corpus.write("fuzz_catalog", name, *bytes);
}

void write_catalogs(CorpusWriter& corpus) {
    write_catalog(corpus, "empty", 0, {});
    write_catalog(corpus, "three", 0,
                  {{digest_from(1), 0, 0x0E000002}, {digest_from(2), 5, 0x0E000003}, {digest_from(3), 300, 0x0E000100}});
    // Equal ids, the largest id and size, and flag bits that carry no meaning.
    write_catalog(corpus, "edges", 0xFE,
                  {{digest_from(4), UINT64_MAX, 0}, {digest_from(5), 128, 0}, {digest_from(6), 127, UINT32_MAX}});
}

// manifest.json, a zero byte, then what every other path serves.
Bytes store_input(const std::string& manifest, std::span<const std::uint8_t> rest) {
    Bytes input(manifest.begin(), manifest.end());
    // JSON text cannot hold a raw zero byte, so the first one in the input marks the end of the
    // manifest.
    input.push_back(0);
    input.insert(input.end(), rest.begin(), rest.end());
    return input;
}

void write_client_manifest(CorpusWriter& corpus) {
    namespace manifest = pak::manifest;
    const Bytes shard = text_bytes("landblock terrain");
    const auto digest = manifest::Sha256().digest(shard);
    manifest::Digest16 digest16{};
    // The catalog identifies a shard by the first bytes of its SHA-256, as many as Digest16 holds.
    std::copy_n(digest.begin(), digest16.size(), digest16.begin());

    manifest::ManifestV2 v2;
    v2.generated_at = "2026-12-11T21:34:59Z";
    v2.boot_pack = {"boot.tma", 24, manifest::sha256_hex({})};
    v2.namespaces = {"eor/cell", "tessmarrow/core"};
    // The first entry has the shard's own digest and size, the second the same digest with size 0,
    // and the ids are passed out of order.
    const manifest::NamespaceCatalog catalog(
        "eor/cell", 0, {{digest16, shard.size(), 0xA9B4FFFF}, {digest16, 0, 0xA9B40100}, {{}, 128, 0xA9B4FFFE}});
    corpus.write("fuzz_client_manifest", "schema2", store_input(manifest::to_json(v2), catalog.encode().value()));
    // Only the template is dropped; the manifest still lists both namespaces, and the input now
    // serves an empty catalog for the second.
    v2.catalog_url_template.reset();
    const manifest::NamespaceCatalog empty("tessmarrow/core", 0, {});
    corpus.write("fuzz_client_manifest", "schema2-no-catalog-template",
                 store_input(manifest::to_json(v2), empty.encode().value()));

    manifest::Manifest v1;
    v1.generated_at = v2.generated_at;
    v1.boot_pack = {"boot.tma", 24, manifest::sha256_hex({}), {"eor/cell:0xA9B4FFFF"}};
    const std::string sha256 = manifest::sha256_hex(shard);
    // All three keys name the same hash, size and path, so the single shard after the zero byte
    // answers for each of them. The second key has one more level in its namespace.
    for (const char* key : {"eor/cell:0xA9B4FFFF", "eor/cell/x:0x00000001", "tessmarrow/core:0x00000002"}) {
        v1.shards[key] = {sha256, shard.size(), "shards/" + sha256 + ".bin"};
    }
    corpus.write("fuzz_client_manifest", "schema1", store_input(manifest::to_json(v1), shard));
}

// A state of each kind a bake writes: schema 2 with link directories and a
// recorded boot pack, schema 1 on the clock, and one of no inputs at all.
void write_rebake_states(CorpusWriter& corpus) {
    namespace tools = pak::tools;
    tools::RebakeState state;
    state.schema = 2;
    state.boot_landblock = 0xA9B4;
    state.source_date_epoch = 1700000000;
    state.shard_count = 3;
    state.boot_cover_count = 1;
    state.distinct_shard_count = 2;
    state.labels = {"eor/cell", "eor/portal"};
    state.link_directories = {{"eor-cell", 11, 12, 13}, {"eor-portal", 14, 15, 16}};
    state.outputs = {{"manifest.json", 10, {1}}, {"manifest/eor-cell.bin", 20, {2}}, {"boot.tma", 30, {3}}};
    state.boot_files = {{"eor/cell", 0xA9B4FFFE, true, pak::manifest::Digest32{4}},
                        {"eor/portal", 0x0E000002, false, std::nullopt}};
    state.inputs = {{tools::InputRole::Archive, {1, 2, 3, 4, 5}, true, 0, {{0, 7, 100, {9}, 0}, {1, 2, 5, {8}}}},
                    {tools::InputRole::Cell, {6, 7, 8, 9, 10}, false, 22, {{0, 1, 0, {}, 3}}}};
    corpus.write("fuzz_rebake_state", "schema2", tools::encode_rebake_state(state));

    state.schema = 1;
    state.source_date_epoch.reset();
    state.link_directories.clear();
    state.boot_files.clear();
    state.outputs = {{"manifest.json", 10, {1}}, {"boot.tma", 30, {3}}};
    corpus.write("fuzz_rebake_state", "schema1", tools::encode_rebake_state(state));

    corpus.write("fuzz_rebake_state", "no-inputs", tools::encode_rebake_state(tools::RebakeState{}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus <corpus directory>\n");
        return 2;
    }
    CorpusWriter corpus(argv[1]);
    write_lrs(corpus);
    write_dat_database(corpus);
    write_tma_reader(corpus);
    write_input_bundle(corpus);
    write_records(corpus);
    write_boot_walk(corpus);
    write_catalogs(corpus);
    write_client_manifest(corpus);
    write_rebake_states(corpus);
    std::printf("wrote %zu seed files under %s\n", corpus.count(), argv[1]);
    return corpus.failed() ? 1 : 0;
}

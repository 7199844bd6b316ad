// Inputs built to take all the memory there is, and output that cannot be
// written: every such run ends in one error line and status 1, never in an
// abort, and the bundle never grows past its memory budget.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <new>
#include <thread>

#include "input/bundle.hpp"
#include "common/quoted.hpp"
#include "dat_testing/builders.hpp"
#include "dat_testing/limited_child.hpp"
#include "input/memory_budget.hpp"
#include "run/threads.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
namespace build = dat::testing;
using build::Bytes;

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t GIB = 1 << 30;
constexpr const char* CORE = "tessmarrow/core";

// One zstd frame of `size` zero bytes made of RLE blocks: a few bytes per
// 128 KiB, so a gigabyte of content costs 32 KB on disk and nothing to build.
Bytes zero_frame(std::uint64_t size, bool record_size = true) {
    constexpr std::uint64_t BLOCK = 128 * 1024;
    Bytes frame;
    build::put_le32(frame, 0, 0xFD2FB528);
    if (record_size) {
        frame.push_back(0xE0);  // single segment, 8-byte content size
        build::put_le64(frame, frame.size(), size);
    } else {
        frame.push_back(0x00);  // no content size,
        frame.push_back(0x38);  // a 128 KiB window
    }
    for (std::uint64_t left = size; left > 0;) {
        const std::uint64_t run = std::min(left, BLOCK);
        left -= run;
        // Block header: size, type 1 (RLE), last-block bit; then the byte repeated.
        build::put_le32(frame, frame.size(), static_cast<std::uint32_t>(run << 3 | 1u << 1 | (left == 0 ? 1u : 0u)));
    }
    return frame;
}

std::string budget_error(std::string_view label, std::uint32_t file_id, const fs::path& path, std::uint64_t size,
                         std::uint64_t held, std::uint64_t budget) {
    return ToolError::validation(
               fmt::format("read {}/{:#x}: memory budget exceeded: this entry of {} needs {} bytes, the bundle "
                           "holds {} bytes so far and the budget is {} bytes",
                           label, file_id, quote_path(path.native()), size, held, budget))
        .debug();
}

class HostileInputTest : public ::testing::Test {
protected:
    // An archive of `count` records of one frame each, or all pointing at the first one's.
    fs::path frames_archive(std::string_view name, const Bytes& frame, std::uint32_t size, std::uint32_t count,
                            bool one_frame = false) {
        build::TmaBuilder builder;
        for (std::uint32_t id = 1; id <= count; ++id) {
            builder.add_stored(CORE, id, one_frame && id > 1 ? Bytes{} : frame, size, dat::TMA_FLAG_COMPRESSED);
        }
        auto layout = builder.layout();
        for (auto& entry : layout.entries) {
            entry.offset = layout.entries.front().offset;
            entry.comp_size = static_cast<std::uint32_t>(frame.size());
        }
        const auto path = dir_ / name;
        if (one_frame) {
            EXPECT_TRUE(build::write_file_bytes(path, build::encode_tma(layout)));
        } else {
            EXPECT_TRUE(builder.write_to(path));
        }
        return path;
    }

    // A cell DAT of `count` files, each a block of its own whose next pointer
    // is 0, so that each reads `size` bytes on past its block.
    fs::path reading_on_dat(std::uint32_t count, std::uint32_t size) {
        constexpr std::uint32_t BLOCK = 256;
        constexpr std::uint32_t ROOT = 512;
        constexpr std::uint32_t FIRST = 4096;
        dat::DatNode root;
        for (std::uint32_t i = 0; i < count; ++i) root.entries.push_back({0, i + 1, FIRST + i * BLOCK, size, 0, 0});
        build::DatImage image(BLOCK);
        image.put_header(build::make_dat_header(BLOCK, ROOT));
        image.put_node(ROOT, root);
        image.bytes().resize(FIRST + count * BLOCK + size);
        const auto path = dir_ / "reading_on.dat";
        EXPECT_TRUE(image.write_to(path));
        return path;
    }

    build::TempDir dir_;
};

// Each case reads in a child under the address-space limit and reports the
// error and, outside AddressSanitizer, how much it ever held resident.
TEST_F(HostileInputTest, TheEntryThatWouldCrossTheBudgetEndsTheReadingBeforeItIsAllocated) {
    // The reported archives, scaled down: frames of 12 MiB against a 25 MiB budget.
    const std::uint32_t expanded = 12 * MIB;
    const std::uint64_t budget = 25 * MIB;
    const auto three = frames_archive("three.tma", zero_frame(expanded), expanded, 3);
    const auto twelve = frames_archive("twelve.tma", zero_frame(expanded), expanded, 12, true);
    const auto dat = reading_on_dat(40, 32 * 1024);
    const auto inputs = [](std::optional<fs::path> archive, std::optional<fs::path> cell) {
        InputFiles options;
        options.input = std::move(archive);
        options.eor_cell = std::move(cell);
        return options;
    };
    struct Case {
        const char* name;
        InputFiles options;
        std::uint64_t budget;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"three frames that expand to 12 MiB", inputs(three, {}), budget,
         budget_error(CORE, 3, three, expanded, 2 * expanded, budget)},
        {"twelve records of one such frame", inputs(twelve, {}), budget,
         budget_error(CORE, 3, twelve, expanded, 2 * expanded, budget)},
        {"DAT chains that each read 32 KiB on past their block", inputs({}, dat), 1 * MIB,
         budget_error("eor/cell", 33, dat, 32 * 1024, 1 * MIB, 1 * MIB)},
        {"the DAT file's entries count on from the archive's", inputs(three, dat), 37 * MIB,
         budget_error("eor/cell", 33, dat, 32 * 1024, 37 * MIB, 37 * MIB)},
        {"everything fits", inputs(three, dat), 40 * MIB, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string report = build::run_limited([&] {
            MemoryBudget memory(test.budget);
            auto bundle = read_input_bundle(test.options, memory);
            std::uint64_t total = 0;
            if (bundle) {
                for (const auto& [key, bytes] : bundle->entries) total += bytes.size();
            }
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const bool within = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 < test.budget + 64 * MIB;
            const std::string held = !bundle || memory.held() == total ? "" : "|the budget holds more than the bundle";
            const std::string resident = !build::RESIDENT_MEMORY_IS_THE_PROGRAMS ? ""
                                         : within ? "|resident within the budget"
                                                  : "|resident past the budget";
            return fmt::format("{}{}{}", bundle ? "" : bundle.error().debug(), held, resident);
        });
        EXPECT_EQ(report, test.error + (build::RESIDENT_MEMORY_IS_THE_PROGRAMS ? "|resident within the budget" : ""));
    }
}

// A file that cannot hold what an entry claims is corrupt: the reader says
// so, in process and through the binary, instead of asking for memory. The
// budget still refuses entries that could really be that large.
TEST_F(HostileInputTest, WhatTheFileCannotHoldIsTheReadersErrorNotTheBudgets) {
    // DAT entries whose one block reads on past the file's end.
    constexpr std::uint32_t BLOCK = 256;
    const auto claiming_dat = [&](std::string_view name, std::uint32_t flags, std::uint32_t size) {
        dat::DatNode root;
        root.entries.push_back({flags, 1, 4096, size, 0, 0});
        build::DatImage image(BLOCK);
        image.put_header(build::make_dat_header(BLOCK, 512));
        image.put_node(512, root);
        image.put_block(4096, 0, Bytes(BLOCK - 4, 7));
        const auto path = dir_ / name;
        EXPECT_TRUE(image.write_to(path));
        return path;
    };
    const auto plain_dat = claiming_dat("plain.dat", 0, 1 << 30);
    // Compressed, its most expansion is several times what any machine holds.
    const auto compressed_dat = claiming_dat("compressed.dat", dat::DatFileEntry::FLAG_LRS_COMPRESSED, 0xFFFFFFF0);
    // A 64 KiB frame under a record of 1 GiB: with its content size, a size
    // mismatch; without, the frame could decode to the record's size.
    const auto sized = frames_archive("sized.tma", zero_frame(64 * 1024), 1 << 30, 1);
    const auto unsized = frames_archive("unsized.tma", zero_frame(64 * 1024, false), 1 << 30, 1);
    const std::string past_end = "Validation(\"read eor/cell/0x1: IO error: failed to fill whole buffer\")";
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a DAT entry larger than the file", {"--eor-cell", plain_dat}, past_end},
        {"a compressed DAT entry larger than the file", {"--eor-cell", compressed_dat}, past_end},
        {"a frame that records less than its record",
         {"--input", sized},
         "Validation(\"read tessmarrow/core/0x1: Corruption detected: Decompressed size mismatch for 0x00000001: "
         "expected 1073741824, got 65536\")"},
        {"a frame that records no size", {"--input", unsized}, budget_error(CORE, 1, unsized, 1 << 30, 0, MIB)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        InputFiles options;
        if (test.inputs[0] == "--input") options.input = test.inputs[1];
        if (test.inputs[0] == "--eor-cell") options.eor_cell = test.inputs[1];
        MemoryBudget memory(MIB);
        const auto bundle = read_input_bundle(options, memory);
        EXPECT_EQ(bundle ? "" : bundle.error().debug(), test.error);
    }
    // The binary under an address-space limit whose budget none of these
    // entries fits; under AddressSanitizer only the DAT entry that no budget fits.
    for (const auto& test : cases) {
        if (!build::LIMIT_ADDRESS_SPACE && test.inputs[1] != compressed_dat.string()) continue;
        if (test.inputs[1] == unsized.string()) continue;  // its budget depends on the machine
        SCOPED_TRACE(test.name);
        auto args = test.inputs;
        args.insert(args.end(), {"--output", (dir_ / "out").string()});
        const auto run = testing::run_pak_slice(args, dir_.path(), [] { build::limit_address_space(512 * MIB); });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Error: " + test.error + "\n");
    }
}

TEST(MemoryBudget, TheAddressSpaceLimitCapsTheDefault) {
    const std::string report = build::run_limited([] {
        return std::to_string(MemoryBudget::for_this_process().limit() <= build::CHILD_ADDRESS_SPACE / 5 * 4);
    });
    EXPECT_EQ(report, build::LIMIT_ADDRESS_SPACE ? "1" : "0");
    EXPECT_EQ(default_memory_budget(16 * GIB, std::nullopt), 16 * GIB / 5 * 4);
    EXPECT_EQ(default_memory_budget(16 * GIB, 2 * GIB), 2 * GIB / 5 * 4);
    EXPECT_EQ(default_memory_budget(1 * GIB, 2 * GIB), 1 * GIB / 5 * 4);
}

TEST(RunInOrder, AnExceptionOfAHelperThreadReachesTheCaller) {
    const auto caller = std::this_thread::get_id();
    const auto task = [&](std::size_t) -> ToolResult<void> {
        if (std::this_thread::get_id() != caller) throw std::bad_alloc();
        // Leave work for the helper.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    };
    EXPECT_THROW((void)run_in_order(200, task), std::bad_alloc);
}

// The binary under a 2 GiB address-space limit, with the inputs of the
// reports that once ended in std::bad_alloc and SIGABRT.
TEST_F(HostileInputTest, TheBinaryEndsWithOneErrorLineUnderAnAddressSpaceLimit) {
    if (!build::LIMIT_ADDRESS_SPACE) GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
    const fs::path shared = dir_ / "shared.dat";
    {
        // 300 entries that all read the file from its start.
        auto builder = dat::DatBuilder::create(shared);
        ASSERT_TRUE(builder);
        ASSERT_TRUE(builder->add_file(0x10000, build::pattern_bytes(256 * 1024, 5)));
        for (std::uint32_t id = 1; id <= 300; ++id) {
            ASSERT_TRUE(builder->add_stored(dat::DatFileEntry{0, id, 0, 200000, 0, 0}, {}));
        }
        ASSERT_TRUE(std::move(*builder).finish());
    }
    // Each entry alone is more than the budget the limit gives; smaller ones
    // are summed by the bundle tests above.
    const std::uint32_t expanded = 7 * GIB / 4;
    const fs::path bombs = frames_archive("bombs.tma", zero_frame(expanded), expanded, 3);
    const fs::path unsized = frames_archive("unsized.tma", zero_frame(90 * MIB, false), 90 * MIB, 1);
    const std::uint64_t budget =
        std::min(MemoryBudget::for_this_process().limit(), default_memory_budget(UINT64_MAX, 2 * GIB));
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        rlim_t limit;
        std::string error;
        bool far_below_limit;  // resident memory stays far below the limit
    };
    const std::vector<Case> cases = {
        {"DAT entries sharing their blocks", {"--eor-cell", shared}, 2 * GIB,
         "Validation(\"read eor/cell/0x2: Corruption detected: DAT block at offset 0x0 is reached twice, by the chain "
         "of file 0x00000002: block chains may not share blocks\")",
         true},
        {"archive of three frames of 1.75 GiB of zeros", {"--input", bombs}, 2 * GIB,
         budget_error(CORE, 1, bombs, expanded, 0, budget), true},
        // The frame records no size, so its buffer grows by doubling: copying
        // 64 MiB into 90 MiB takes more than the limit allows.
        {"an allocation the limit refuses", {"--input", unsized}, 128 * MIB,
         "Validation(\"out of memory: the run needs more memory than this process may use\")", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto args = test.inputs;
        args.insert(args.end(), {"--output", (dir_ / "out").string()});
        const auto run = testing::run_pak_slice(args, dir_.path(), [&] { build::limit_address_space(test.limit); });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "pak-slice: starting (manifest v2)...\n");
        EXPECT_EQ(run.err, "Error: " + test.error + "\n");
        if (test.far_below_limit) {
            EXPECT_LT(static_cast<std::uint64_t>(run.peak_resident_kib) * 1024, test.limit / 8);
        }
    }
}

// A summary that cannot be written fails the run, once the outputs are complete.
TEST_F(HostileInputTest, StandardOutputWriteErrorsEndTheRunAfterItsOutputs) {
    const auto world = testing::write_test_world(dir_.path());
    const auto to_full_device = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
    };
    const fs::path out = dir_ / "out";
    auto run = testing::run_pak_slice({"--input", world.archive, "--eor-portal", world.portal, "--output", out},
                                      dir_.path(), to_full_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Validation(\"write standard output: No space left on device (os error 28)\")\n");
    for (const char* written : {"manifest.json", "boot.tma", "manifest/eor-portal.bin"}) {
        EXPECT_TRUE(fs::is_regular_file(out / written)) << written;
    }

    // A run that fails anyway reports its own error only.
    run = testing::run_pak_slice({"--manifest-version", "3", "--output", out}, dir_.path(), to_full_device);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Error: Validation(\"unsupported manifest version 3: this build supports 1 or 2\")\n");
}

}  // namespace
}  // namespace pak::tools

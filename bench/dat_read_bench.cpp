// Opening a DAT file of 100,000 entries and reading every file, against a
// plain read of the same file's bytes in the same run. The ratio of the two
// is what the block structure costs on top of reading the bytes at all.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "dat/database.hpp"
#include "common/file_io.hpp"
#include "dat_testing/builders.hpp"

namespace {

using namespace pak::dat;

constexpr std::uint32_t FILE_COUNT = 100'000;
constexpr std::uint32_t BLOCK_SIZE = 256;

// Sizes spread like a cell file: mostly tens to hundreds of bytes, a few
// kilobytes, now and then tens of kilobytes.
std::size_t size_of_file(std::uint32_t index) {
    const std::uint32_t mix = index * 2654435761u;
    if (mix % 50 == 0) return 8'000 + mix % 40'000;
    if (mix % 5 == 0) return 1'000 + mix % 3'000;
    return 16 + mix % 600;
}

struct BenchFile {
    std::filesystem::path path;
    std::uint64_t length = 0;
    std::uint64_t content_bytes = 0;
};

BenchFile build(const testing::TempDir& dir, bool lrs_share) {
    BenchFile file{dir / (lrs_share ? "lrs.dat" : "raw.dat")};
    auto builder = DatBuilder::create(file.path, {.block_size = BLOCK_SIZE});
    if (!builder) throw std::runtime_error(builder.error().display());
    for (std::uint32_t index = 0; index < FILE_COUNT; ++index) {
        const auto bytes = testing::pattern_bytes(size_of_file(index), index, index % 3 == 0);
        file.content_bytes += bytes.size();
        if (!builder->add_file(0x0E000000u + index * 7, bytes, {.lrs_compress = lrs_share && index % 5 == 0})) {
            throw std::runtime_error("add_file failed");
        }
    }
    auto summary = std::move(*builder).finish();
    if (!summary) throw std::runtime_error(summary.error().display());
    file.length = summary->file_length;
    return file;
}

// Reads the whole file through one reused 1 MiB buffer: the least that
// getting the bytes out of the page cache can cost.
void plain_read(benchmark::State& state, const BenchFile& file) {
    constexpr std::size_t CHUNK = 1 << 20;
    std::vector<std::uint8_t> buffer(CHUNK);
    for (auto _ : state) {
        auto descriptor = pak::open_read(file.path);
        if (!descriptor) state.SkipWithError("open failed");
        for (std::uint64_t offset = 0; descriptor && offset < file.length; offset += CHUNK) {
            const auto chunk = std::span(buffer).first(std::min<std::uint64_t>(CHUNK, file.length - offset));
            if (!pak::read_exact_at(descriptor->get(), chunk, offset)) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.length));
}

void open_and_read_all(benchmark::State& state, const BenchFile& file) {
    for (auto _ : state) {
        auto database = DatDatabase::create(file.path);
        if (!database) {
            state.SkipWithError(database.error().display().c_str());
            break;
        }
        std::uint64_t total = 0;
        for (const std::uint32_t id : database->file_ids_by_offset()) {
            auto bytes = database->get_file(id);
            if (!bytes) {
                state.SkipWithError(bytes.error().display().c_str());
                break;
            }
            total += bytes->size();
            benchmark::DoNotOptimize(bytes->data());
        }
        if (total != file.content_bytes) state.SkipWithError("wrong byte count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.length));
    state.counters["files"] = FILE_COUNT;
}

void open_only(benchmark::State& state, const BenchFile& file) {
    for (auto _ : state) {
        auto database = DatDatabase::create(file.path);
        if (!database) state.SkipWithError(database.error().display().c_str());
        benchmark::DoNotOptimize(database);
    }
}

// Keeps each benchmark's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const testing::TempDir dir;
    BenchFile raw;
    BenchFile lrs;
    try {
        raw = build(dir, false);
        lrs = build(dir, true);
    } catch (const std::exception& error) {
        fmt::print(stderr, "building the DAT files failed: {}\n", error.what());
        return 1;
    }
    fmt::print("DAT of {} files in {}-byte blocks: {:.1f} MB ({:.1f} MB of content)\n", FILE_COUNT, BLOCK_SIZE,
               raw.length / 1e6, raw.content_bytes / 1e6);

    benchmark::RegisterBenchmark("plain_read/raw", plain_read, raw)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open_and_read_all/raw", open_and_read_all, raw)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open_only/raw", open_only, raw)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("plain_read/lrs", plain_read, lrs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("open_and_read_all/lrs", open_and_read_all, lrs)->Unit(benchmark::kMillisecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* kind : {"raw", "lrs"}) {
        const auto plain = reporter.times.find(fmt::format("plain_read/{}", kind));
        const auto dat = reporter.times.find(fmt::format("open_and_read_all/{}", kind));
        if (plain != reporter.times.end() && dat != reporter.times.end() && plain->second > 0) {
            fmt::print("ratio open_and_read_all/{0} to plain_read/{0}: {1:.2f}\n", kind, dat->second / plain->second);
        }
    }
    return 0;
}

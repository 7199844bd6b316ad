// pak-cdn verify over stores baked by pak-slice, on disk and served by a web server.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>

#include <pty.h>

#include "cdn_testing.hpp"
#include "report.hpp"
#include "manifest/manifest.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using tools::testing::text_bytes;
using tools::testing::TempDir;

// True when `line` stands in `output` as a complete line. The newline put in front lets the very
// first line match, and the newline wanted after it turns down an unterminated last line. With the
// output "a.bin: missing\n", "a.bin: missing" is found but "missing" alone is not, because a space
// and not a newline comes before it.
bool has_line(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// The SHA-256 of the bytes in hex, computed here so that the expected messages can name the hash
// that verify should arrive at.
std::string hex_of(const Bytes& bytes) { return manifest::to_hex(manifest::Sha256().digest(bytes)); }

TEST(Verify, CleanBakesOfBothSchemasPassOnDiskAndOverHttp) {
    BakedWorld baked;
    for (const int schema : {2, 1}) {
        SCOPED_TRACE(schema);
        const fs::path store = baked.store(schema);
        const std::uint64_t boot = fs::file_size(store / "boot.tma");
        const std::uint64_t on_disk = baked.distinct_shard_bytes() + boot;
        // Over HTTP the test server's answers carry no ETag that names their
        // content, so a schema 2 store's convention links are read too.
        const std::uint64_t over_http = on_disk + (schema == 2 ? baked.entry_bytes() : 0);
        const StoreServer server(store);
        ASSERT_NE(server.url(), "");
        for (const auto& [source, bytes] : {std::pair{store.string(), on_disk}, std::pair{server.url(), over_http}}) {
            SCOPED_TRACE(source);
            const RunResult result = run_pak_cdn({"verify", "--jobs", "2", source});
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, fmt::format("verify: {} entries, {} shards, {} bytes checked, 0 problems, 0 notes\n",
                                              baked.world.entries.size(), baked.distinct_shards(), bytes));
        }
    }
}

// Changes content without changing length, so a size check cannot notice it and only a hash or
// checksum can. An offset past the end throws from at() and fails the test instead of leaving the
// file undamaged.
void flip_byte(const fs::path& path, std::size_t offset) {
    std::string bytes = slurp(path);
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
    write_bytes(path, bytes);
}

void truncate_file(const fs::path& path, std::size_t length) { fs::resize_file(path, length); }

// Rewrites manifest.json after `edit` has changed the parsed document, and touches no other file,
// so the manifest then disagrees with the store. Indexing a missing key in `edit` adds it
// silently, so a misspelt key would leave the intended value as it was.
void edit_manifest(const fs::path& store, const std::function<void(nlohmann::json&)>& edit) {
    auto manifest = nlohmann::json::parse(slurp(store / "manifest.json"));
    edit(manifest);
    write_bytes(store / "manifest.json", manifest.dump(2));
}

TEST(Verify, FindsEachFaultWithItsPathOnDiskAndOverHttp) {
    BakedWorld baked;
    const std::string terrain = shard_path(TERRAIN);
    const std::string interior = shard_path(INTERIOR);
    // The same change that the first case makes on disk, byte 3 with its lowest bit turned over,
    // so that the hash verify reports can be predicted.
    Bytes flipped = TERRAIN;
    flipped[3] ^= 0x01;
    // Size and digest are taken from the bake before any case does its damage, since the expected
    // messages quote the true values next to the false ones.
    const std::string boot_size = std::to_string(fs::file_size(baked.bake_schema(2) / "boot.tma"));
    const std::string boot_hex = hex_of(text_bytes(slurp(baked.bake_schema(2) / "boot.tma")));

    // An empty over_http means that the web client must print the same line as the disk run. It is
    // filled in only where the two views differ: a status code for a missing file, and a link that
    // HTTP shows only as the bytes it serves.
    struct Case {
        std::string name;
        int schema;
        std::function<void(const fs::path&)> damage;
        std::string on_disk;    // a whole line of the report
        std::string over_http;  // the same line as a client of the web server sees it
    };
    const std::vector<Case> cases = {
        {"one byte flipped in a shard", 2, [&](const fs::path& store) { flip_byte(store / terrain, 3); },
         fmt::format("{}: content hashes to {}, not its name", terrain, hex_of(flipped)), ""},
        {"a missing shard", 2, [&](const fs::path& store) { fs::remove(store / interior); },
         interior + ": missing", interior + ": missing (HTTP 404)"},
        {"a catalog with a bad CRC", 2, [](const fs::path& store) { flip_byte(store / "manifest/eor-local.bin", 20); },
         "manifest/eor-local.bin: catalog checksum mismatch", ""},
        {"a truncated catalog", 2, [](const fs::path& store) { truncate_file(store / "manifest/eor-cell.bin", 30); },
         "manifest/eor-cell.bin: bad catalog trailer", ""},
        {"a link to the wrong shard", 2,
         [&](const fs::path& store) {
             // The link has to be removed first, since creating a symlink fails where a file
             // already exists. substr(7) drops the leading "shards/", so that "../" followed by
             // the rest leads from shards/eor-cell back to the other shard. That shard has 16
             // bytes and the right one 17, which is how the mismatch shows over HTTP.
             const fs::path link = store / "shards/eor-cell/0xA9B4FFFF.bin";
             fs::remove(link);
             fs::create_symlink(fs::path("..") / interior.substr(7), link);
         },
         fmt::format("shards/eor-cell/0xA9B4FFFF.bin: links to \"../{}\", but its catalog names {}", interior.substr(7),
                     terrain),
         "shards/eor-cell/0xA9B4FFFF.bin: serves other bytes than its catalog names: 16 bytes, expected 17"},
        {"a truncated boot.tma", 2, [](const fs::path& store) { truncate_file(store / "boot.tma", 100); },
         "boot.tma: 100 bytes, the manifest says " + boot_size, ""},
        {"a boot.tma whose digest differs from the manifest", 2,
         [](const fs::path& store) {
             // 64 digits is the length of a SHA-256 in hex, so the value is well formed and only
             // the comparison with the content can reject it.
             edit_manifest(store, [](nlohmann::json& manifest) { manifest["boot_pack"]["sha256"] = std::string(64, '0'); });
         },
         fmt::format("boot.tma: content hashes to {}, the manifest says {}", boot_hex, std::string(64, '0')), ""},
        {"a schema 1 member with a wrong size", 1,
         [](const fs::path& store) {
             // The shard keeps its 17 bytes and its right name; only the size stated for this
             // entry is one too high.
             edit_manifest(store, [](nlohmann::json& manifest) { manifest["shards"]["eor/cell:0xA9B4FFFF"]["size"] = 18; });
         },
         fmt::format("{}: 17 bytes, but entry eor/cell:0xA9B4FFFF says 18", shard_path(TERRAIN, 1)), ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path store = baked.store(test.schema);
        // The damage is done before the server starts, so both runs below look at the same damaged
        // files.
        test.damage(store);
        const StoreServer server(store);
        ASSERT_NE(server.url(), "");
        for (const auto& [source, line] : {std::pair{store.string(), test.on_disk},
                                           std::pair{server.url(), test.over_http.empty() ? test.on_disk : test.over_http}}) {
            SCOPED_TRACE(source);
            const RunResult result = run_pak_cdn({"verify", source});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "");
            // The catalog messages go on with the two checksums; the rest is exact.
            const bool prefix_only = line.find("catalog checksum") != std::string::npos;
            // A checksum finding is matched only from the start of its line, because the two
            // checksums that follow are not predicted here. Any other line must match to its end.
            EXPECT_TRUE(prefix_only ? ("\n" + result.out).find("\n" + line) != std::string::npos : has_line(result.out, line))
                << "wanted: " << line << "\ngot:\n" << result.out;
            // A finding that is printed must also be counted. The comma and space before the zero
            // keep a count such as ", 10 problems," from matching.
            EXPECT_EQ(result.out.find(", 0 problems,"), std::string::npos) << result.out;
        }
    }
}

// Three kinds of leftover are planted in an otherwise intact store. Each must give one note, and
// the exit status must stay 0.
TEST(Verify, NotesLeftoversOnDiskWithoutCallingThemProblems) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string stray = "shards/ff/" + std::string(32, 'f') + ".bin";
    fs::create_directories(store / "shards/ff");
    write_bytes(store / stray, "nothing refers to me");
    fs::create_directories(store / "shards/old-namespace");
    // The link leads to a real shard, so nothing is wrong with its target; it is noted only
    // because no catalog lists it.
    fs::create_symlink("../" + shard_path(TERRAIN).substr(7), store / "shards/old-namespace/0x00000001.bin");
    fs::create_directories(store / ".pak-slice-tmp");
    write_bytes(store / ".pak-slice-tmp/part-7", "half a shard");

    // The bake's own state is neither referenced nor a leftover: nothing to note.
    ASSERT_TRUE(fs::is_regular_file(store / ".pak-slice-state"));

    const RunResult result = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The notes come in path order, not in the order in which the files were made above. The sizes
    // of the leftovers are not in the byte count.
    EXPECT_EQ(result.out, fmt::format(".pak-slice-tmp/part-7: note: temporary file left by a killed run\n"
                                      "{}: note: shard file nothing references\n"
                                      "shards/old-namespace/0x00000001.bin: note: convention link no catalog lists\n"
                                      "verify: {} entries, {} shards, {} bytes checked, 0 problems, 3 notes\n",
                                      stray, baked.world.entries.size(), baked.distinct_shards(),
                                      baked.distinct_shard_bytes() + fs::file_size(store / "boot.tma")));
}

// Runs pak-cdn with its standard output on a terminal (standard error is
// dropped), and returns what it printed there and its status.
std::pair<std::string, int> run_on_terminal(const std::vector<std::string>& args) {
    // Stays -1 if no terminal could be opened. The child gets the other end as its standard input,
    // output and error.
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        // Without this, error messages would arrive on the same terminal and mix with the output
        // under test.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const std::string binary = pak_cdn_binary();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only if execv fails. _exit ends the child at once, so the copied test process
        // runs no exit handlers and flushes no buffers a second time; the caller sees status 127.
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    // Reading ends with an error once the child is gone and the terminal closes.
    for (ssize_t count; child > 0 && (count = read(terminal, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(count));
    }
    // Waiting comes after reading to the end: a child that filled the terminal's buffer would
    // block in its write and never exit if nobody read. If the fork failed, status keeps -1, which
    // WIFEXITED does not take for a normal exit, so the function returns -1, as it does for a
    // child killed by a signal.
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    if (terminal >= 0) close(terminal);
    std::erase(out, '\r');  // the terminal ends lines with "\r\n"
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Verify, AtATerminalFindingsAreGroupedByKindUnlessVerboseAndQuietPrintsOnlyTheSummary) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    std::vector<std::string> missing = {shard_path(TERRAIN), shard_path(INTERIOR)};
    // Shard names come from hashes, so which of the two sorts first is not known here, while the
    // report lists them in path order. The strays below are made in sorted order already.
    std::sort(missing.begin(), missing.end());
    for (const auto& path : missing) fs::remove(store / path);
    fs::create_directories(store / "shards/ff");
    std::vector<std::string> strays;
    for (const char digit : {'1', '2', '3'}) {
        strays.push_back("shards/ff/ff" + std::string(30, digit) + ".bin");
        write_bytes(store / strays.back(), std::string(1, digit));
    }
    // The two removed shards cannot be read, so their 17 and 16 bytes drop out of the total. The
    // strays add nothing.
    const std::uint64_t checked = baked.distinct_shard_bytes() - TERRAIN.size() - INTERIOR.size() +
                                  fs::file_size(store / "boot.tma");
    const std::string summary = fmt::format("verify: {} entries, {} shards, {} bytes checked, 2 problems, 3 notes\n",
                                            baked.world.entries.size(), baked.distinct_shards(), checked);

    // Each kind takes one line with its first path and the number of the others: two missing
    // shards give "and 1 more", three strays give "and 2 more". The summary still counts all of
    // them.
    const auto [grouped, grouped_status] = run_on_terminal({"verify", store.string()});
    EXPECT_EQ(grouped_status, 1);
    EXPECT_EQ(grouped, fmt::format("{} and 1 more: missing\n"
                                   "{} and 2 more: note: shard file nothing references\n{}",
                                   missing[0], strays[0], summary));

    const auto [listed, listed_status] = run_on_terminal({"verify", "--verbose", store.string()});
    EXPECT_EQ(listed_status, 1);
    EXPECT_EQ(listed, fmt::format("{}: missing\n{}: missing\n"
                                  "{}: note: shard file nothing references\n"
                                  "{}: note: shard file nothing references\n"
                                  "{}: note: shard file nothing references\n{}",
                                  missing[0], missing[1], strays[0], strays[1], strays[2], summary));

    // Both spellings must behave alike, into a pipe and on a terminal. Quiet shortens the output
    // but leaves the exit status at 1.
    for (const auto& quiet : {std::string("-q"), std::string("--quiet")}) {
        const RunResult piped = run_pak_cdn({"verify", quiet, store.string()});
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.out, summary);
        EXPECT_EQ(run_on_terminal({"verify", quiet, store.string()}), std::pair(summary, 1));
    }
}

// Messages that differ only in a number, hash, path, entry or quoted name must come out as the
// same kind, while the wording around them still tells kinds apart: "missing" and "missing (HTTP
// 404)" stay separate. The quoted path with a space in it must be masked as one piece.
TEST(Verify, KindsMaskWhatNamesOneParticularThing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "missing"},
        {"missing (HTTP 404)", "missing (HTTP \u2026)"},
        {"content hashes to 3f2a, not its name", "content hashes to \u2026, not its name"},
        {"16 bytes, but entry eor/cell:0xA9B4FFFF says 17", "\u2026 bytes, but entry \u2026 says \u2026"},
        {"links to \"../a b/c.bin\", but its catalog names shards/ab/cd.bin",
         "links to \u2026, but its catalog names \u2026"},
        {"catalog of both namespaces \"a\" and \"b\"", "catalog of both namespaces \u2026 and \u2026"},
    };
    for (const auto& [message, kind] : cases) EXPECT_EQ(kind_of(message), kind) << message;
}

TEST(Verify, JsonReportIsOneDocumentWithEveryFinding) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    fs::remove(store / shard_path(INTERIOR));
    const RunResult result = run_pak_cdn({"verify", "--json", store.string()});
    EXPECT_EQ(result.status, 1);
    // With exceptions turned off, bad JSON comes back as a discarded value, so the next line can
    // fail with the output shown instead of a parse error being thrown.
    const auto report = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << result.out;
    EXPECT_EQ(report["schema"], 2);
    EXPECT_EQ(report["entries"], baked.world.entries.size());
    // Comparing the whole array also rules out any further problem. The doubled braces are fmt's
    // escape for single ones.
    EXPECT_EQ(report["problems"], nlohmann::json::parse(fmt::format(
                                      R"([{{"path": "{}", "message": "missing"}}])", shard_path(INTERIOR))));
    EXPECT_EQ(report["notes"], nlohmann::json::array());
}

TEST(Verify, AManifestTheServerBotchesGivesOneClearError) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"404", "Error: manifest.json: missing (HTTP 404)\n"},
        {"short", "Error: manifest.json: transfer failed: "},
        {"garbage", "Error: manifest.json: not valid JSON\n"},
    };
    for (const auto& [mode, error] : modes) {
        SCOPED_TRACE(mode);
        const StoreServer server(store, mode);
        ASSERT_NE(server.url(), "");
        for (const std::vector<std::string>& args :
             // One retry: the answer is botched every time, and the default tries for half a minute.
             {std::vector<std::string>{"verify", "--retries", "1", server.url()},
              {"get", "--retries", "1", server.url(), "eor/cell", "A9B4FFFF"}}) {
            const RunResult result = run_pak_cdn(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with(error)) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

}  // namespace
}  // namespace pak::cdn

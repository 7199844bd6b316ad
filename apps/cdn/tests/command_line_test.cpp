// The command line of pak-cdn: help, version and rejected command lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cdn_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;

// Runs the real pak-cdn binary as a child process and checks its exit status, standard output and
// standard error. The cases fall into three outcomes: status 0 for a run that succeeds, 2 for a
// command line that is rejected, and 1 for a valid command line whose run fails. Larger groups are
// tables of argument lists walked by a loop, with the arguments in the failure trace. The tests
// share no state, and those that need a store or an empty directory make a temporary one of their
// own.
TEST(CdnCommandLine, HelpAndVersionGoToStandardOutput) {
    const RunResult help = run_pak_cdn({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* subcommand : {"verify", "diff", "prune", "get"}) {
        EXPECT_NE(help.out.find(subcommand), std::string::npos) << subcommand;
    }
    const RunResult verify_help = run_pak_cdn({"verify", "--help"});
    EXPECT_EQ(verify_help.status, 0);
    EXPECT_NE(verify_help.out.find("--jobs"), std::string::npos) << verify_help.out;

    const RunResult version = run_pak_cdn({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pak-cdn 0.1.0\n");
    // The version strings are written out in full, so a version bump of either program has to be
    // repeated here.
    const RunResult world_version = tools::testing::run_binary(PAK_WORLD_DEFAULT_BIN, {"--version"});
    EXPECT_EQ(world_version.status, 0);
    EXPECT_EQ(world_version.out, "pak-world 0.1.0\n");
}

TEST(CdnCommandLine, TimeoutAndRetriesSayTheyReachS3Too) {
    for (const char* subcommand : {"verify", "diff", "get", "publish", "prune"}) {
        SCOPED_TRACE(subcommand);
        const RunResult help = run_pak_cdn({subcommand, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Over HTTP and to S3, the most seconds one transfer may take (default: 600)"),
                  std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Over HTTP and to S3, how many more times a request answered 429 or 5xx"),
                  std::string::npos) << help.out;
    }
}

TEST(CdnCommandLine, RejectionsNameWhatIsWrongAndTheSubcommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string usage;
    };
    const std::vector<Case> cases = {
        {{"check", "out"}, "error: unknown subcommand \"check\"; the subcommands are verify, diff, prune, get, sign and publish",
         "Usage: pak-cdn <verify|diff|prune|get|sign|publish> ..."},
        {{"verify", "--jobs=abc", "out"}, "error: --jobs: a number from 1 to 256 is expected, not \"abc\"",
         "Usage: pak-cdn verify [OPTIONS] SOURCE"},
        {{"verify", "-j", "0", "out"}, "error: --jobs: a number from 1 to 256 is expected, not \"0\"",
         "Usage: pak-cdn verify [OPTIONS] SOURCE"},
        {{"diff", "out"}, "", "Usage: pak-cdn diff [OPTIONS] OLD NEW"},
        {{"prune", "--everything", "out"}, "", "Usage: pak-cdn prune [OPTIONS] DIR"},
        {{"get", "out", "eor/cell"}, "", "Usage: pak-cdn get [OPTIONS] SOURCE NAMESPACE FILE_ID"},
        // A malformed s3:// store is refused before anything is read or sent.
        {{"publish", "out", "s3://assets//world/"},
         "error: TARGET: \"s3://assets//world/\": the prefix must be a plain path such as \"release/\" (no empty, "
         "\".\" or \"..\" component, no \"?\", \"#\" or control character)",
         "Usage: pak-cdn publish [OPTIONS] DIR TARGET"},
        {{"verify", "s3://Assets/world"},
         "error: SOURCE: \"s3://Assets/world\" does not name a bucket (3 to 63 of a-z, 0-9, \".\" and \"-\")",
         "Usage: pak-cdn verify [OPTIONS] SOURCE"},
        {{"prune", "s3://assets/a/../b"}, "error: DIR: \"s3://assets/a/../b\": the prefix must be a plain path",
         "Usage: pak-cdn prune [OPTIONS] DIR"},
        {{"diff", "out", "s3://assets/a?b"}, "error: NEW: \"s3://assets/a?b\": the prefix must be a plain path",
         "Usage: pak-cdn diff [OPTIONS] OLD NEW"},
        {{"get", "s3://assets/a//b", "eor/cell", "1"}, "error: SOURCE: \"s3://assets/a//b\": the prefix must be",
         "Usage: pak-cdn get [OPTIONS] SOURCE NAMESPACE FILE_ID"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::PrintToString(test.args));
        const RunResult result = run_pak_cdn(test.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        if (!test.first_line.empty()) {
            EXPECT_TRUE(result.err.starts_with(test.first_line)) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.find("\n\n")) << result.err;  // one line, then the usage
        }
        EXPECT_NE(result.err.find("\n" + test.usage + "\n"), std::string::npos) << result.err;
    }
}

TEST(CdnCommandLine, ShortOptionsAndOutputToStandardOutput) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const RunResult verified = run_pak_cdn({"verify", "-j", "2", store.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;

    const std::string terrain(TERRAIN.begin(), TERRAIN.end());
    // The run is handed the same directory in which a file called "-" is looked for below; taking
    // the dash for an ordinary file name would leave one there.
    const RunResult to_stdout = tools::testing::run_binary(
        pak_cdn_binary(), {"get", "--output", "-", store.string(), "eor/cell", "A9B4FFFF"}, baked.directory.path());
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, terrain);
    EXPECT_FALSE(fs::exists(baked.directory / "-"));

    const fs::path file = baked.directory / "terrain.bin";
    const RunResult to_file = run_pak_cdn({"get", "-o", file.string(), store.string(), "eor/cell", "A9B4FFFF"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    // With a file as the target, standard output has to stay empty, so the bytes go to one place
    // only.
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(tools::testing::slurp(file), terrain);
}

TEST(CdnCommandLine, AFailedRunWithJsonStillPrintsOneDocument) {
    // This directory exists but holds no manifest, a different failure from the paths that do not
    // exist.
    const tools::testing::TempDir empty;
    const std::vector<std::vector<std::string>> runs = {
        {"verify", "--json", "/nonexistent/store"},
        {"verify", "--json", empty.path().string()},
        {"prune", "--json", empty.path().string()},
        {"prune", "--json", "http://127.0.0.1:1/"},
        {"diff", "--json", empty.path().string(), "/nonexistent/new"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = run_pak_cdn(args);
        EXPECT_EQ(result.status, 1);
        // With exceptions turned off, bad input gives a discarded value, which is no object. Text
        // after the document also counts as bad input, so this proves that exactly one document
        // was printed.
        const auto document = nlohmann::json::parse(result.out, nullptr, false);
        // Asserted, not expected, because the lines below read a member of the document.
        ASSERT_TRUE(document.is_object()) << result.out;
        ASSERT_TRUE(document.contains("error")) << result.out;
        // The same error as the line on standard error.
        EXPECT_EQ("Error: " + document["error"].get<std::string>() + "\n", result.err);
    }

    // A command line rejected with --json on it: status 2, and the document too.
    const RunResult rejected = run_pak_cdn({"verify", "--json", "--jobs", "0", "out"});
    EXPECT_EQ(rejected.status, 2);
    const auto document = nlohmann::json::parse(rejected.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << rejected.out;
    // The document carries the bare message, without the "error: " that standard error puts in
    // front of it.
    EXPECT_EQ(document["error"], "--jobs: a number from 1 to 256 is expected, not \"0\"");
    EXPECT_TRUE(rejected.err.starts_with("error: --jobs: a number from 1 to 256")) << rejected.err;
}

// Covers the empty command line, missing operands, unknown names and bad values. Of the file ids,
// xyz is not hexadecimal, and 0x123456789 has nine digits where a 32-bit id has room for eight.
// Without --json, standard output must stay empty.
TEST(CdnCommandLine, RejectedCommandLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> rejected = {
        {},
        {"check", "out"},
        {"verify"},
        {"verify", "--jobs", "0", "out"},
        {"diff", "out"},
        {"prune", "--everything", "out"},
        {"get", "out", "eor/cell"},
        {"get", "out", "eor/cell", "xyz"},
        {"get", "out", "eor/cell", "0x123456789"},
        {"get", "--output", "", "out", "eor/cell", "1"},
    };
    for (const auto& args : rejected) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult result = run_pak_cdn(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
}

// These command lines are well formed, so the status is 1 and not 2. Comparing the whole of
// standard error also proves that no usage text follows the message.
TEST(CdnCommandLine, AnUnreadableSourceIsOneErrorLine) {
    const RunResult missing = run_pak_cdn({"verify", "/nonexistent/store"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Error: cannot open directory \"/nonexistent/store\": No such file or directory (os error 2)\n");
    // The error speaks of the URL itself and not of a failed connection.
    const RunResult url = run_pak_cdn({"prune", "http://127.0.0.1:1/"});
    EXPECT_EQ(url.status, 1);
    EXPECT_EQ(url.err, "Error: prune works on a directory, not on a URL\n");
}

}  // namespace
}  // namespace pak::cdn

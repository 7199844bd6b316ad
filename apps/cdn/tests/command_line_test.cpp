// The command line of pak-cdn: help, version and rejected command lines.

#include <gtest/gtest.h>

#include "cdn_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;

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
}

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

TEST(CdnCommandLine, AnUnreadableSourceIsOneErrorLine) {
    const RunResult missing = run_pak_cdn({"verify", "/nonexistent/store"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Error: cannot open directory \"/nonexistent/store\": No such file or directory (os error 2)\n");
    const RunResult url = run_pak_cdn({"prune", "http://127.0.0.1:1/"});
    EXPECT_EQ(url.status, 1);
    EXPECT_EQ(url.err, "Error: prune works on a directory, not on a URL\n");
}

}  // namespace
}  // namespace pak::cdn

// pak-cdn against web servers that behave as real CDNs and origins do: busy,
// slow, endless, misdirecting, or asking for a token or a header.

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cdn_testing.hpp"
#include "dat_testing/builders.hpp"
#include "dat_testing/limited_child.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using tools::testing::text_bytes;

// Serves baked stores from a local web server that is told to misbehave or to demand credentials,
// then runs pak-cdn against its URL and checks status, output and sometimes elapsed time, peak
// memory or the server's request log. Server options choose the fault, and a pattern given with
// --only confines it to matching paths, so the rest of the store answers normally. Expected totals
// are computed from the baked world, not written down. Each test first asserts that the URL is not
// empty, which would mean that the server had not started.
constexpr std::uint64_t MIB = 1 << 20;

// The complete summary line of a run without problems or notes. The byte count is passed in
// because it depends on how links are checked; tail takes the retry count, which is printed only
// when there were retries.
std::string clean_summary(const BakedWorld& baked, std::uint64_t bytes, const std::string& tail = "") {
    return fmt::format("verify: {} entries, {} shards, {} bytes checked, 0 problems, 0 notes{}\n",
                       baked.world.entries.size(), baked.distinct_shards(), bytes, tail);
}

// What verify counts as checked when it does not download links: each distinct shard once, plus
// the boot pack. The manifest and the catalogs are not part of the figure.
std::uint64_t on_disk_bytes(BakedWorld& baked, const fs::path& store) {
    return baked.distinct_shard_bytes() + fs::file_size(store / "boot.tma");
}

// Over HTTP the test server's answers carry no ETag that names their
// content, so every convention link's bytes are read too.
std::uint64_t over_http_bytes(BakedWorld& baked, const fs::path& store) {
    return on_disk_bytes(baked, store) + baked.entry_bytes();
}

// The request lines a server logged ("METHOD PATH PORT").
std::vector<std::string> logged(const fs::path& log) {
    std::vector<std::string> lines;
    std::istringstream text(slurp(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

TEST(HttpFaults, AnswersOfBusyServersAreRetriedAndCounted) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    // Every shard and link path answers 503 once, asking for a second's wait.
    const StoreServer server(store, {"--flaky", "1", "--retry-after", "1", "--only", "^shards/"});
    ASSERT_NE(server.url(), "");
    const std::uint64_t requests = baked.distinct_shards() + baked.world.entries.size();
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run_pak_cdn({"verify", "--jobs", "2", server.url()});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, clean_summary(baked, over_http_bytes(baked, store), fmt::format(", {} requests retried", requests)));
    // The shards' and the links' retries each waited the second asked for.
    EXPECT_GE(waited, std::chrono::seconds(2));

    // Without retries each of them is a problem.
    const StoreServer again(store, {"--flaky", "1", "--only", "^shards/"});
    const RunResult refused = run_pak_cdn({"verify", "--retries", "0", "--json", again.url()});
    EXPECT_EQ(refused.status, 1);
    const auto report = nlohmann::json::parse(refused.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << refused.out;
    EXPECT_EQ(report["retried_requests"], 0);
    EXPECT_EQ(report["problems"].size(), requests);
    EXPECT_EQ(report["problems"][0]["message"], "HTTP 503");
}

TEST(HttpFaults, EveryKindOfFileMayFailAndEachFailureIsItsOwn) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string terrain = shard_path(TERRAIN);
    // The anchors limit the fault to the shard file itself; the link with the same contents has
    // another path and still answers properly.
    const std::string only_terrain = "^" + terrain + "$";
    struct Case {
        std::vector<std::string> server;
        std::string line;  // the problem reported, whole or its start
        // Number and noun together, since the summary changes to the plural for more than one.
        std::string problems = "1 problem";
    };
    // Redirects are reported as HTTP 302 and not followed, for a shard as for a link. The limit of
    // 17 bytes in the long case is the length of "landblock terrain".
    const std::vector<Case> cases = {
        {{"--fault", "500", "--only", only_terrain}, terrain + ": HTTP 500"},
        {{"--fault", "redirect", "--only", only_terrain}, terrain + ": HTTP 302"},
        // The boot pack's entries of that namespace cannot be checked then.
        {{"--fault", "404", "--only", "^manifest/eor-cell\\.bin$"}, "manifest/eor-cell.bin: missing (HTTP 404)",
         "3 problems"},
        {{"--fault", "500", "--only", "^boot\\.tma$"}, "boot.tma: HTTP 500"},
        {{"--fault", "redirect", "--only", "^shards/eor-cell/0xA9B4FFFF\\.bin$"},
         "shards/eor-cell/0xA9B4FFFF.bin: HTTP 302"},
        // A body past its size is abandoned as it arrives; one cut short
        // loses its connection. Either way the connection is not used
        // again with the rest of the body in it: every other file verifies.
        {{"--fault", "long", "--only", only_terrain}, terrain + ": more than the 17 bytes expected"},
        {{"--fault", "cut", "--only", only_terrain}, terrain + ": transfer failed: "},
    };
    for (const Case& test : cases) {
        // Takes the fault from position 1 and the pattern from position 3, so each row must keep
        // that order of options.
        SCOPED_TRACE(test.server[1] + " " + test.server[3]);
        const StoreServer server(store, test.server);
        ASSERT_NE(server.url(), "");
        // A single job makes the requests follow one another, so a connection left with unread
        // bytes would spoil the next file. Without retries the fault is met once, and the summary
        // ends right after the notes, as the check below requires.
        const RunResult result = run_pak_cdn({"verify", "--jobs", "1", "--retries", "0", server.url()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        // The newline put in front lets the first line of output match like any other, while a
        // match in the middle of a line is still ruled out.
        EXPECT_NE(("\n" + result.out).find("\n" + test.line), std::string::npos) << result.out;
        // The leading comma and space keep "1 problem" from matching inside a larger number such
        // as 11.
        EXPECT_NE(result.out.find(", " + test.problems + ", 0 notes\n"), std::string::npos) << result.out;
    }
}

TEST(HttpFaults, ASlowTransferEndsAtItsDeadline) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    // The boot pack arrives so slowly that the transfer never finishes within its time, although
    // data keeps coming. The timeout therefore has to cover the whole transfer and not just
    // silence.
    const StoreServer server(store, {"--fault", "drip", "--only", "^boot\\.tma$"});
    ASSERT_NE(server.url(), "");
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = run_pak_cdn({"verify", "--timeout", "2", "--retries", "1", server.url()});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 1);
    // The match stops before the measured time, which differs from run to run.
    EXPECT_NE(("\n" + result.out).find("\nboot.tma: transfer failed: Operation timed out after "), std::string::npos)
        << result.out;
    // Two attempts of two seconds, a wait between them, and the rest.
    EXPECT_LT(took, std::chrono::seconds(20));
    // The retry is counted even though the second attempt failed as well.
    EXPECT_NE(result.out.find(", 1 request retried\n"), std::string::npos) << result.out;
}

TEST(HttpFaults, AnEndlessBodyEndsAtItsLimitWithMemoryNearIt) {
    BakedWorld baked;
    // A plain string selects the constructor that applies the fault to manifest.json alone.
    const StoreServer server(baked.store(2), "endless");
    ASSERT_NE(server.url(), "");
    const RunResult result = run_pak_cdn({"verify", server.url()});
    EXPECT_EQ(result.status, 1);
    // The limit is 256 MiB: 256 times 1048576 is 268435456. Without a readable manifest the whole
    // run fails, so this is an error on standard error and not a problem in the report.
    EXPECT_EQ(result.err, "Error: manifest.json: more than the 268435456 bytes expected\n");
    if (dat::testing::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        // The peak is given in KiB, hence the factor. The bound comes to 280 MiB, so holding the
        // full body twice, 512 MiB, would fail.
        EXPECT_LT(static_cast<std::uint64_t>(result.peak_resident_kib) * 1024, 256 * MIB + 24 * MIB);  // the program itself holds about 13 MiB
    }
}

TEST(HttpFaults, HeadersReachEveryRequestAndAreNeverShown) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string secret = "Bearer s3cret-t0ken";
    const StoreServer server(store, {"--require-header", "Authorization: " + secret});
    ASSERT_NE(server.url(), "");

    const RunResult without = run_pak_cdn({"verify", server.url()});
    EXPECT_EQ(without.status, 1);
    EXPECT_EQ(without.err, "Error: manifest.json: HTTP 401\n");

    // Two headers show that the option can be repeated and that the second does not displace the
    // first.
    const std::vector<std::string> header = {"--header", "Authorization: " + secret, "--header", "X-Other: 1"};
    for (const std::vector<std::string>& command : {std::vector<std::string>{"verify"}, {"verify", "--json"}}) {
        auto args = command;
        args.insert(args.end(), header.begin(), header.end());
        args.push_back(server.url());
        const RunResult with = run_pak_cdn(args);
        EXPECT_EQ(with.status, 0) << with.out << with.err;
        // Only part of the secret is searched for, so a shortened or partly masked copy in the
        // output is caught too.
        EXPECT_EQ(with.out.find("s3cret"), std::string::npos);
        EXPECT_EQ(with.err.find("s3cret"), std::string::npos);
    }
    auto get = header;
    // The subcommand goes in front of the headers and the operands go behind them.
    get.insert(get.begin(), "get");
    get.insert(get.end(), {server.url(), "eor/cell", "A9B4FFFF"});
    const RunResult fetched = run_pak_cdn(get);
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "landblock terrain");
    auto diff = header;
    diff.insert(diff.begin(), "diff");
    // The server is OLD and the directory on disk is NEW, so the header is needed to read the old
    // side.
    diff.insert(diff.end(), {server.url(), store.string()});
    const RunResult compared = run_pak_cdn(diff);
    EXPECT_EQ(compared.err, "");
    EXPECT_EQ(compared.out.find("s3cret"), std::string::npos);

    // A malformed line is refused without being repeated.
    const RunResult malformed = run_pak_cdn({"verify", "--header", "s3cret-without-a-name", store.string()});
    // The value has no colon, so it is rejected as a bad command line before the store matters,
    // and the message must not quote it.
    EXPECT_EQ(malformed.status, 2);
    EXPECT_EQ(malformed.err.find("s3cret"), std::string::npos) << malformed.err;
}

TEST(HttpFaults, ABaseUrlsQueryGoesWithEveryRequestAndStaysOutOfReports) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string query = "token=s3cret%2Fsig&expires=99";
    const StoreServer server(store, {"--require-query", query});
    ASSERT_NE(server.url(), "");
    const std::string signed_url = server.url() + "?" + query;
    const RunResult result = run_pak_cdn({"verify", signed_url});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, clean_summary(baked, over_http_bytes(baked, store)));

    const RunResult json = run_pak_cdn({"verify", "--json", signed_url});
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["source"], server.url() + "?...");

    const RunResult fetched = run_pak_cdn({"get", signed_url, "eor/cell", "A9B4FFFF"});
    EXPECT_EQ(fetched.out, "landblock terrain");

    const RunResult unsigned_run = run_pak_cdn({"verify", server.url()});
    EXPECT_EQ(unsigned_run.err, "Error: manifest.json: HTTP 403\n");
    const RunResult failed = run_pak_cdn({"diff", server.url() + "?token=wrong", store.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find("wrong"), std::string::npos) << failed.err;
}

TEST(HttpFaults, LinksAreCheckedWithoutTheirBytesOnlyWhereETagsNameTheContent) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const fs::path log = baked.directory / "requests.log";
    const std::uint64_t bytes = on_disk_bytes(baked, store);
    const std::size_t entries = baked.world.entries.size();
    const std::string by_etag = fmt::format("verify: {} entries, {} shards, {} bytes checked ({} links by their ETags "
                                            "alone), 0 problems, 0 notes\n",
                                            entries, baked.distinct_shards(), bytes, entries);
    struct Case {
        std::string name;
        std::vector<std::string> server;
        std::vector<std::string> options;
        std::string summary;
        std::size_t link_heads;
        std::size_t link_gets;
    };
    const std::vector<Case> cases = {
        {"no ETags", {}, {}, clean_summary(baked, bytes + baked.entry_bytes()), 0, entries},
        {"ETags of time and size", {"--etag", "time"}, {}, clean_summary(baked, bytes + baked.entry_bytes()), 0, entries},
        {"ETags that are MD5s", {"--etag", "md5"}, {}, by_etag, entries, 0},
        {"full", {"--etag", "md5"}, {"--links", "full"}, clean_summary(baked, bytes + baked.entry_bytes()), 0, entries},
        {"none", {"--etag", "md5"}, {"--links", "none"}, clean_summary(baked, bytes), 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(log);
        std::vector<std::string> server_options = {"--log", log.string()};
        server_options.insert(server_options.end(), test.server.begin(), test.server.end());
        const StoreServer server(store, server_options);
        ASSERT_NE(server.url(), "");
        auto args = test.options;
        args.insert(args.begin(), "verify");
        args.push_back(server.url());
        const RunResult result = run_pak_cdn(args);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, test.summary);
        std::size_t heads = 0;
        std::size_t gets = 0;
        for (const std::string& line : logged(log)) {
            // Links are named by file id, shard files by digest.
            if (line.find("/0x") == std::string::npos) continue;
            heads += line.starts_with("HEAD ");
            gets += line.starts_with("GET ");
        }
        EXPECT_EQ(heads, test.link_heads);
        EXPECT_EQ(gets, test.link_gets);
    }
    // On disk, none skips the links too: a broken one goes unseen.
    const fs::path broken = baked.store(2, "broken");
    fs::remove(broken / "shards/eor-cell/0xA9B4FFFF.bin");
    EXPECT_EQ(run_pak_cdn({"verify", "--links", "none", broken.string()}).status, 0);
    EXPECT_EQ(run_pak_cdn({"verify", broken.string()}).status, 1);
}

// A link whose answer looks like its shard's but whose bytes are another
// file's: retargeted to a file of the same size and time, or served by a
// server whose HEAD and GET disagree.
TEST(HttpFaults, ALinkWhoseAnswerCannotProveItsBytesIsRead) {
    BakedWorld baked;
    const std::string link = "shards/eor-cell/0xA9B4FFFF.bin";
    const fs::path retargeted = baked.store(2, "retargeted");
    const fs::path shard = retargeted / shard_path(TERRAIN);
    std::string decoy = slurp(shard);
    decoy.front() = static_cast<char>(decoy.front() ^ 0x01);
    write_bytes(retargeted / "decoy.bin", decoy);
    fs::last_write_time(retargeted / "decoy.bin", fs::last_write_time(shard));
    fs::remove(retargeted / link);
    fs::create_symlink("../../decoy.bin", retargeted / link);
    const std::string decoy_problem = fmt::format("{}: serves other bytes than its catalog names: content hashes to {}, "
                                                  "not {}",
                                                  link, manifest::sha256_hex(text_bytes(decoy)),
                                                  manifest::sha256_hex(TERRAIN).substr(0, 32));
    const fs::path store = baked.store(2);
    std::string forged = tools::testing::slurp(store / shard_path(TERRAIN));
    for (char& byte : forged) byte = static_cast<char>(byte ^ 0x01);
    const std::string forged_problem = fmt::format("{}: serves other bytes than its catalog names: content hashes to {}, "
                                                   "not {}",
                                                   link, manifest::sha256_hex(text_bytes(forged)),
                                                   manifest::sha256_hex(TERRAIN).substr(0, 32));
    struct Case {
        std::string name;
        fs::path store;
        std::vector<std::string> server;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"retargeted, no ETags", retargeted, {}, decoy_problem},
        {"retargeted, ETags of time and size", retargeted, {"--etag", "time"}, decoy_problem},
        {"retargeted, ETags that are MD5s", retargeted, {"--etag", "md5"}, decoy_problem},
        {"HEAD and GET disagree", store, {"--fault", "forge", "--only", "^" + link + "$"}, forged_problem},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const StoreServer server(test.store, test.server);
        ASSERT_NE(server.url(), "");
        const RunResult result = run_pak_cdn({"verify", server.url()});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(("\n" + result.out).find("\n" + test.problem + "\n"), std::string::npos)
            << "wanted: " << test.problem << "\ngot:\n" << result.out;
    }
}

// Namespace labels may hold any character; their slugs reach the server
// percent-encoded, as one path.
TEST(HttpFaults, SlugsWithSpacesPercentSignsAndHashesAreOnePathEach) {
    BakedWorld baked;
    // Each odd character would break an unescaped URL in its own way: a space is not allowed, %41
    // would be decoded to A, and everything from # on would be dropped as a fragment.
    const std::string label = "mods/a b%41#c";
    dat::testing::TmaBuilder builder;
    builder.add(label, 7, text_bytes("odd namespace"));
    const fs::path archive = baked.directory / "odd.tma";
    ASSERT_TRUE(builder.write_to(archive));
    const fs::path store = baked.directory / "odd-store";
    bake({"--input", archive.string()}, store);
    const StoreServer server(store);
    ASSERT_NE(server.url(), "");
    // Full link checking downloads the entry through its slug as well, so the path under shards/
    // is tested along with the catalog's.
    const RunResult result = run_pak_cdn({"verify", "--links", "full", server.url()});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find(", 0 problems,"), std::string::npos) << result.out;
    // The label is passed as it was baked; escaping it is left to pak-cdn.
    const RunResult fetched = run_pak_cdn({"get", server.url(), label, "7"});
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "odd namespace");
}

}  // namespace
}  // namespace pak::cdn

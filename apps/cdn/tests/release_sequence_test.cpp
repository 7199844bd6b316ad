// The sequence of signed releases: a directory never signs one below what
// it signed before, and a client with a trust state never accepts one below
// what it trusted before.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cdn_testing.hpp"
#include "release_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;

constexpr std::uint64_t LARGEST = (std::uint64_t{1} << 53) - 1;

std::string record_of(const fs::path& store) { return slurp(store / ".pak-slice-sequence"); }

void remove_release_files(const fs::path& store) {
    fs::remove(store / "release.json");
    fs::remove(store / "release.json.minisig");
}

TEST(SignedSequence, NeverGoesBackWhateverBecomesOfReleaseJson) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const KeyPair other = KeyPair::make(baked.directory.path(), "other");
    const fs::path store = baked.store(2);
    ASSERT_EQ(sign_store(store, key).status, 0);
    EXPECT_EQ(record_of(store), "1\n");

    struct Step {
        std::string name;
        std::function<void()> before;
        std::vector<std::string> options;
        std::uint64_t sequence;  // the release signed next
    };
    const std::vector<Step> steps = {
        // As an unsigned re-bake does when the release no longer matches.
        {"the release files removed", [&] { remove_release_files(store); }, {}, 2},
        {"release.json edited to name sequence 500",
         [&] {
             std::string text = slurp(store / "release.json");
             text.replace(text.find("\"sequence\": 2"), 13, "\"sequence\": 500");
             write_bytes(store / "release.json", text);
         },
         {}, 3},
        // A store signed before the record existed goes on from its verified release.
        {"the record removed", [&] { fs::remove(store / ".pak-slice-sequence"); }, {}, 4},
        {"the record removed, a release by another key beside",
         [&] {
             ASSERT_EQ(sign_store(store, other, {"--sequence", "900"}).status, 0);
             fs::remove(store / ".pak-slice-sequence");
             write_bytes(store / ".pak-slice-sequence", "4\n");
         },
         {}, 5},
        {"a sequence given above the highest", [] {}, {"--sequence", "40"}, 40},
        {"the record one below the largest a client accepts",
         [&] { write_bytes(store / ".pak-slice-sequence", fmt::format("{}\n", LARGEST - 1)); }, {}, LARGEST},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        const RunResult signed_next = sign_store(store, key, step.options);
        ASSERT_EQ(signed_next.status, 0) << signed_next.err;
        EXPECT_EQ(release_of(store).sequence, step.sequence);
        EXPECT_EQ(record_of(store), fmt::format("{}\n", step.sequence));
    }
    // The largest sequence still verifies, and verify and prune leave the record alone.
    const RunResult verified = run_pak_cdn({"verify", "--trusted-key", key.public_key.string(), store.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find(", 0 problems, 0 notes; release 9007199254740991 signed by key"), std::string::npos)
        << verified.out;
    ASSERT_EQ(run_pak_cdn({"prune", store.string()}).status, 0);
    EXPECT_EQ(record_of(store), fmt::format("{}\n", LARGEST));

    // Nothing is signed past it, nor at a sequence given at or below the highest, nor over a damaged record.
    const std::string release_text = slurp(store / "release.json");
    struct Refusal {
        std::string name;
        std::string record;
        std::vector<std::string> options;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"past the largest", fmt::format("{}\n", LARGEST), {},
         "release.json: the directory has signed release 9007199254740991, the highest sequence a client accepts"},
        {"a sequence not above the highest", "60\n", {"--sequence", "60"},
         "release.json: sequence 60 is not above 9007199254740991, the highest this directory has signed"},
        {"a damaged record", "6x\n", {},
         ".pak-slice-sequence: not the highest sequence signed here, in decimal and a line break; as the directory's "
         "sequence is unknown, give the next one yourself (pak-cdn sign --sequence N)"},
        {"a record past the largest", "9007199254740992\n", {}, ".pak-slice-sequence: not the highest sequence"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        write_bytes(store / ".pak-slice-sequence", refusal.record);
        const RunResult refused = sign_store(store, key, refusal.options);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.err.starts_with("Error: nothing signed: " + refusal.error)) << refused.err;
        EXPECT_EQ(slurp(store / "release.json"), release_text);
        EXPECT_EQ(record_of(store), refusal.record);
    }
}

TEST(TrustState, RemembersTheHighestSequenceAndRefusesARollback) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    ASSERT_EQ(sign_store(store, key).status, 0);
    const fs::path release_one = baked.directory / "release-1";
    copy_store(store, release_one);
    ASSERT_EQ(sign_store(store, key).status, 0);
    const fs::path state = baked.directory / "trusted";
    // The state file keeps the key id in all 16 digits, leading zeros too.
    const std::string state_key = fmt::format("{:0>16}", key.key_id);
    const std::vector<std::string> trust = {"--trusted-key", key.public_key.string(), "--trust-state", state.string()};
    auto with_trust = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, trust.begin(), trust.end());
        return args;
    };

    // Release 1 first, then 2: each raises the state; the diff from 1 to 2 is no rollback.
    EXPECT_EQ(run_pak_cdn(with_trust({"verify", release_one.string()})).status, 0);
    EXPECT_EQ(slurp(state), state_key + " 1\n");
    EXPECT_EQ(run_pak_cdn(with_trust({"get", store.string(), "eor/cell", "A9B4FFFF"})).out, "landblock terrain");
    EXPECT_EQ(slurp(state), state_key + " 2\n");
    const RunResult forward = run_pak_cdn(with_trust({"diff", release_one.string(), store.string()}));
    EXPECT_EQ(forward.status, 0) << forward.err;

    const std::string rollback =
        "release.json: release 1 is older than release 2, which this client has already trusted (its trust state): "
        "a rollback\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> rolled_back = {
        {{"verify", release_one.string()}, "Error: " + rollback},
        {{"get", release_one.string(), "eor/cell", "A9B4FFFF"}, "Error: " + rollback},
        {{"diff", store.string(), release_one.string()}, "Error: " + release_one.string() + ": " + rollback},
    };
    for (const auto& [args, error] : rolled_back) {
        SCOPED_TRACE(args[0]);
        const RunResult refused = run_pak_cdn(with_trust(args));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, error);
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(slurp(state), state_key + " 2\n");

    // A state that does not read as one is an error, never taken as empty.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"garbage\n", "line 1 is not a key id and a sequence"},
        {state_key + " 0\n", "line 1 is not a key id and a sequence"},
        {state_key + " 2", "line 1 is not a key id and a sequence"},
        {state_key + " 2\n" + state_key + " 3\n", fmt::format("line 2 names key {} again", state_key)},
    };
    for (const auto& [text, problem] : damaged) {
        SCOPED_TRACE(text);
        write_bytes(state, text);
        const RunResult refused = run_pak_cdn(with_trust({"verify", store.string()}));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, fmt::format("Error: trust state \"{}\": {}\n", state.string(), problem));
        EXPECT_EQ(slurp(state), text);
    }
    fs::remove(state);
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    const RunResult fifo = run_pak_cdn(with_trust({"verify", store.string()}));
    EXPECT_EQ(fifo.status, 1);
    EXPECT_TRUE(fifo.err.starts_with(fmt::format("Error: trust state \"{}\": ", state.string()))) << fifo.err;
}

}  // namespace
}  // namespace pak::cdn

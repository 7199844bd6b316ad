// Signed releases end to end: keys made by the real minisign, releases signed
// by pak-slice and pak-cdn sign, checked by pak-cdn and by minisign itself,
// on disk and over HTTP.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "cdn_testing.hpp"
#include "release_testing.hpp"
#include "common/quoted.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/catalog.hpp"
#include "manifest/release.hpp"
#include "signing/encoding.hpp"
#include "signing/key_file.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;

TEST(SignedRelease, BothCommandsSignWhatMinisignAndEveryClientCommandAccept) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    for (const int schema : {2, 1}) {
        SCOPED_TRACE(schema);
        const fs::path store = baked.directory / fmt::format("signed-v{}", schema);
        std::vector<std::string> args = world_inputs(baked.world);
        args.insert(args.end(), {"--output", store.string(), "--manifest-version", std::to_string(schema), "--sign-key",
                                 key.secret_key.string(), "--sign-expires-in", "7"});
        const RunResult baked_signed = tools::testing::run_pak_slice(args);
        ASSERT_EQ(baked_signed.status, 0) << baked_signed.err;
        const manifest::Release first = release_of(store);
        EXPECT_TRUE(has_line(baked_signed.out, fmt::format("pak-slice: signed release 1 with key {}, expires {}",
                                                           key.key_id, first.expires)))
            << baked_signed.out;
        EXPECT_EQ(parse_utc_stamp(first.expires).value() - parse_utc_stamp(first.generated_at).value(),
                  7 * 86400);
        const std::vector<std::string> listed =
            schema == 2 ? std::vector<std::string>{"manifest.json", "boot.tma", "manifest/eor-cell.bin",
                                                   "manifest/eor-local.bin", "manifest/eor-portal.bin",
                                                   "manifest/tessmarrow-core.bin"}
                        : std::vector<std::string>{"manifest.json", "boot.tma"};
        EXPECT_EQ(listed_paths(first), listed);
        EXPECT_TRUE(minisign_accepts(store, key));
        EXPECT_EQ(slurp(store / ".pak-slice-sequence"), "1\n");  // the bake keeps the record too

        // Re-signing the unchanged bake raises the sequence.
        const RunResult resigned = sign_store(store, key);
        ASSERT_EQ(resigned.status, 0) << resigned.err;
        const manifest::Release second = release_of(store);
        EXPECT_EQ(resigned.out, fmt::format("sign: release 2 of {} signed by key {}, expires {}\n", store.string(),
                                            key.key_id, second.expires));
        EXPECT_EQ(second.files, first.files);
        EXPECT_TRUE(minisign_accepts(store, key));
        EXPECT_FALSE(fs::exists(store / ".pak-slice-tmp"));

        const StoreServer server(store);
        ASSERT_NE(server.url(), "");
        for (const std::string& source : {store.string(), server.url()}) {
            SCOPED_TRACE(source);
            const RunResult verified = run_pak_cdn({"verify", "--trusted-key", key.public_key.string(),
                                                    "--min-sequence", "2", source});
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
            EXPECT_TRUE(verified.out.ends_with(fmt::format(", 0 problems, 0 notes; release 2 signed by key {}, expires {}\n",
                                                           key.key_id, second.expires)))
                << verified.out;
            const RunResult unchecked = run_pak_cdn({"verify", source});
            EXPECT_EQ(unchecked.status, 0);
            EXPECT_TRUE(unchecked.out.ends_with(", 0 problems, 0 notes; release 2 not checked against a key\n"))
                << unchecked.out;
            const RunResult got = run_pak_cdn({"get", "--trusted-key-string", key.base64(), source, "eor/cell", "A9B4FFFF"});
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, "landblock terrain");
            const RunResult compared = run_pak_cdn({"diff", "--trusted-key", key.public_key.string(), source, source});
            EXPECT_EQ(compared.status, 0) << compared.err;
        }
        const auto report = nlohmann::json::parse(
            run_pak_cdn({"verify", "--json", "--trusted-key", key.public_key.string(), store.string()}).out);
        EXPECT_EQ(report["release"], nlohmann::json::parse(fmt::format(
                                         R"({{"sequence": 2, "expires": "{}", "signature": "verified", "key_id": "{}"}})",
                                         second.expires, key.key_id)));
    }
}

TEST(SignedRelease, AReleaseSignedByMinisignItselfIsAccepted) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    ASSERT_EQ(sign_store(store, key).status, 0);
    const manifest::Release release = release_of(store);
    // Removes only the signature, so minisign signs the very release.json that pak-cdn wrote. The
    // trusted comment has to repeat its sequence and expiry, as verify compares them; the
    // timestamp of 1 shows that this field need not match the release.
    fs::remove(store / "release.json.minisig");
    ASSERT_EQ(shell(fmt::format("minisign -S -s '{}' -m '{}' -t 'timestamp:1\tsequence:{}\texpires:{}'",
                                key.secret_key.string(), (store / "release.json").string(), release.sequence,
                                release.expires)),
              0);
    const RunResult verified = run_pak_cdn({"verify", "--trusted-key", key.public_key.string(), store.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE(verified.out.ends_with(fmt::format("release 1 signed by key {}, expires {}\n", key.key_id, release.expires)))
        << verified.out;
}

TEST(SignedRelease, RefusesEachForgeryAndStaleFileOnDiskAndOverHttp) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const KeyPair other = KeyPair::make(baked.directory.path(), "other");
    const fs::path signed_store = baked.directory / "signed";
    copy_store(baked.bake_schema(2), signed_store);
    ASSERT_EQ(sign_store(signed_store, key).status, 0);
    const manifest::Release release = release_of(signed_store);
    auto listed_hex = [&](std::string_view path) { return manifest::to_hex(manifest::find_release_file(release, path)->sha256); };

    auto not_the_file = [](const std::string& figures) {
        return "not the file release 1 vouches for, so the store is mid-publish or mixes two releases (" + figures + ")";
    };
    // The listed digest of `path` with its last hexadecimal digit changed, and the release signed again by the key.
    auto last_digit_changed = [](std::string hex) {
        hex.back() = hex.back() == '0' ? '1' : '0';
        return hex;
    };
    auto resign = [&](const fs::path& store, const std::function<void(std::string&)>& edit) {
        std::string text = slurp(store / "release.json");
        edit(text);
        write_bytes(store / "release.json", text);
        fs::remove(store / "release.json.minisig");
        ASSERT_EQ(shell(fmt::format("minisign -S -s '{}' -m '{}' -t 'sequence:1\texpires:{}'", key.secret_key.string(),
                                    (store / "release.json").string(), release.expires)),
                  0);
    };

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string line;  // the refusal: "Error: ..." on standard error, else a problem line of verify
        std::vector<std::string> options = {};
    };
    const std::vector<Case> cases = {
        {"a flipped byte in manifest.json", [](const fs::path& store) { flip_byte(store / "manifest.json", 40); },
         "Error: manifest.json: " + not_the_file("content hashes to {hex}, release.json says " + listed_hex("manifest.json"))},
        // A comparison of fewer than all the digest's bytes passes these two.
        {"a signed release listing manifest.json's digest off in its last digit",
         [&](const fs::path& store) {
             resign(store, [&](std::string& text) {
                 text.replace(text.find(listed_hex("manifest.json")), 64, last_digit_changed(listed_hex("manifest.json")));
             });
         },
         "Error: manifest.json: " + not_the_file("content hashes to {hex}, release.json says " +
                                                 last_digit_changed(listed_hex("manifest.json")))},
        {"a signed release listing a catalog's digest off in its last digit",
         [&](const fs::path& store) {
             resign(store, [&](std::string& text) {
                 const std::string listed = listed_hex("manifest/eor-local.bin");
                 text.replace(text.find(listed), 64, last_digit_changed(listed));
             });
         },
         "manifest/eor-local.bin: " + not_the_file("content hashes to {hex}, release.json says " +
                                                   last_digit_changed(listed_hex("manifest/eor-local.bin")))},
        {"a signed release listing a file the store lacks",
         [&](const fs::path& store) {
             resign(store, [](std::string& text) {
                 const std::string extra = fmt::format(R"({{"path": "manifest/extra.bin", "size": 5, "sha256": "{}"}}, )",
                                                       std::string(64, 'a'));
                 text.insert(text.find("\"files\": [") + 10, extra);
             });
         },
         "manifest/extra.bin: listed in release.json, but missing from the store"},
        {"a flipped byte in a catalog, its CRC made right again",
         [](const fs::path& store) {
             const std::string text = slurp(store / "manifest/eor-local.bin");
             auto entries = manifest::read_catalog(Bytes(text.begin(), text.end())).value();
             entries.front().digest[5] ^= 0x01;
             const auto bytes = manifest::NamespaceCatalog("eor/local", 0, entries).encode().value();
             write_bytes(store / "manifest/eor-local.bin", std::string(bytes.begin(), bytes.end()));
         },
         "manifest/eor-local.bin: " +
             not_the_file("content hashes to {hex}, release.json says " + listed_hex("manifest/eor-local.bin"))},
        {"a flipped byte in boot.tma", [](const fs::path& store) { flip_byte(store / "boot.tma", 100); },
         "boot.tma: " + not_the_file("content hashes to {hex}, release.json says " + listed_hex("boot.tma"))},
        {"a missing signature", [](const fs::path& store) { fs::remove(store / "release.json.minisig"); },
         "Error: release.json.minisig: missing{http}: the store carries no release signed by the trusted key"},
        {"a signature by another key",
         [&](const fs::path& store) {
             fs::remove(store / "release.json.minisig");
             ASSERT_EQ(shell(fmt::format("minisign -S -s '{}' -m '{}' -t 'sequence:1\texpires:{}'", other.secret_key.string(),
                                         (store / "release.json").string(), release.expires)),
                       0);
         },
         fmt::format("Error: release.json.minisig: signed by key {}, not by the trusted key {}", other.key_id, key.key_id)},
        {"an altered trusted comment",
         [](const fs::path& store) {
             std::string text = slurp(store / "release.json.minisig");
             text.replace(text.find("sequence:1"), 10, "sequence:9");
             write_bytes(store / "release.json.minisig", text);
         },
         "Error: release.json.minisig: the trusted comment does not match its signature"},
        {"an expired release",
         [&](const fs::path& store) {
             const RunResult result = run_with_epoch({"sign", "--key", key.secret_key.string(), store.string()}, "1700000000");
             ASSERT_EQ(result.status, 0) << result.err;
         },
         "Error: release.json: release 2 expired at 2023-12-14T22:13:20Z"},
        {"a sequence below --min-sequence", [](const fs::path&) {},
         "Error: release.json: release 1 is older than the lowest sequence accepted, 2", {"--min-sequence", "2"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path store = baked.directory / "damaged";
        fs::remove_all(store);
        copy_store(signed_store, store);
        test.damage(store);
        std::string line = test.line;
        if (const auto at = line.find("{hex}"); at != std::string::npos) {
            const std::string path = test.name.find("manifest.json") != std::string::npos ? "manifest.json"
                                     : test.name.find("catalog") != std::string::npos   ? "manifest/eor-local.bin"
                                                                                         : "boot.tma";
            line.replace(at, 5, hex_of_file(store / path));
        }
        const StoreServer server(store);
        ASSERT_NE(server.url(), "");
        for (const std::string& source : {store.string(), server.url()}) {
            SCOPED_TRACE(source);
            std::string wanted = line;
            if (const auto at = wanted.find("{http}"); at != std::string::npos) {
                wanted.replace(at, 6, source == server.url() ? " (HTTP 404)" : "");
            }
            std::vector<std::string> args = {"verify", "--trusted-key", key.public_key.string()};
            args.insert(args.end(), test.options.begin(), test.options.end());
            args.push_back(source);
            const RunResult result = run_pak_cdn(args);
            EXPECT_EQ(result.status, 1);
            if (wanted.starts_with("Error: ")) {
                EXPECT_EQ(result.err, wanted + "\n");
                EXPECT_EQ(result.out, "");
            } else {
                EXPECT_TRUE(has_line(result.out, wanted)) << "wanted: " << wanted << "\ngot:\n" << result.out;
            }
        }
    }
}

TEST(SignedRelease, SecretKeysOthersCanReadAndWrongPasswordsAreRefused) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    // Adds the two read bits to the owner-only mode of minisign's key file, 0600, which gives the
    // 0644 quoted in the refusal.
    fs::permissions(key.secret_key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    const std::string refusal = fmt::format("secret key \"{0}\" may be read or changed by others (permissions 0644); "
                                            "make it private with: chmod 600 \"{0}\"",
                                            key.secret_key.string());
    const fs::path store = baked.store(2);
    const RunResult signed_by_cdn = sign_store(store, key);
    EXPECT_EQ(signed_by_cdn.status, 1);
    EXPECT_EQ(signed_by_cdn.err, "Error: " + refusal + "\n");
    std::vector<std::string> args = world_inputs(baked.world);
    args.insert(args.end(), {"--output", (baked.directory / "fresh").string(), "--sign-key", key.secret_key.string()});
    const RunResult signed_by_bake = tools::testing::run_pak_slice(args);
    EXPECT_EQ(signed_by_bake.status, 1);
    EXPECT_EQ(signed_by_bake.out, "");
    // The bake reports the same refusal as pak-cdn sign, but quoted and wrapped in
    // Validation(...). It must come before any output: neither the new directory nor a release in
    // the existing store may appear.
    EXPECT_EQ(signed_by_bake.err, fmt::format("Error: Validation({})\n", quote_text(refusal)));
    EXPECT_FALSE(fs::exists(baked.directory / "fresh"));
    EXPECT_FALSE(fs::exists(store / "release.json"));

    // Encrypted keys: minisign's scrypt takes seconds and a gigabyte per use, so one key serves every case.
    const fs::path encrypted = baked.directory / "encrypted.key";
    const fs::path encrypted_public = baked.directory / "encrypted.pub";
    // minisign asks for the password twice when making a key, hence two lines of input. The
    // backslashes are doubled so that the shell's printf, not C++, turns them into newlines.
    ASSERT_EQ(shell(fmt::format("printf 'pw\\npw\\n' | minisign -G -p '{}' -s '{}'", encrypted_public.string(),
                                encrypted.string())),
              0);
    const fs::path right = baked.directory / "right-password";
    const fs::path wrong = baked.directory / "wrong-password";
    // The key's password is "pw" without a newline, so accepting this file also shows that the
    // line end is not taken as part of the password.
    write_bytes(right, "pw\n");
    write_bytes(wrong, "wp\n");
    // Sets exactly 0600. With the mode files get by default, others might be able to read them,
    // and the refusal would be about permissions instead of the password.
    for (const fs::path& file : {right, wrong}) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    const RunResult accepted = run_unlimited(
        pak_cdn_binary(), {"sign", "--key", encrypted.string(), "--password-file", right.string(), store.string()},
        baked.directory.path());
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(shell(fmt::format("minisign -V -m '{}' -p '{}'", (store / "release.json").string(), encrypted_public.string())), 0);

    // Through the bake: a wrong password, and a password file others can
    // read (refused before any key derivation), each stop it before it starts.
    const fs::path baked_signed = baked.directory / "baked-signed";
    const fs::path shared = baked.directory / "shared-password";
    // Holds the right password, so its mode of 0604 is the only reason left to refuse it.
    write_bytes(shared, "pw\n");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::vector<std::pair<fs::path, std::string>> refusals = {
        {wrong, fmt::format("secret key \"{}\": wrong password", encrypted.string())},
        {shared, fmt::format("password file \"{0}\" may be read or changed by others (permissions 0604); "
                             "make it private with: chmod 600 \"{0}\"",
                             shared.string())},
    };
    for (const auto& [password_file, message] : refusals) {
        // The arguments are built afresh each round, or the second would still carry the first
        // one's password file. The output directory must be absent after each round, which shows
        // that the bake stopped before creating it.
        args = world_inputs(baked.world);
        args.insert(args.end(), {"--output", baked_signed.string(), "--sign-key", encrypted.string(),
                                 "--sign-password-file", password_file.string()});
        const RunResult bake = run_unlimited(tools::testing::pak_slice_binary(), args, baked.directory.path());
        EXPECT_EQ(bake.status, 1);
        EXPECT_EQ(bake.err, fmt::format("Error: Validation({})\n", quote_text(message)));
        EXPECT_FALSE(fs::exists(baked_signed));
    }
}

// minisign's key without a password, marked as encrypted with the cheapest
// derivation: opening it needs a password, which is then always wrong, and
// no test waits for minisign's gigabyte of scrypt.
void write_encrypted_key(const fs::path& plain, const fs::path& encrypted) {
    const std::string text = slurp(plain);
    const auto line = text.find('\n') + 1;
    auto block = signing::decode_base64(std::string_view(text).substr(line, text.find('\n', line) - line), 158).value();
    block[2] = 'S';
    block[3] = 'c';
    std::fill(block.begin() + 38, block.begin() + 54, std::uint8_t{0});  // opslimit and memlimit
    write_bytes(encrypted, text.substr(0, line) + signing::encode_base64(block) + "\n");
    fs::permissions(encrypted, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SignedRelease, KeyAndPasswordFilesThatAreNotRegularAreRefusedAtOnce) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    const fs::path fifo = baked.directory / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path encrypted = baked.directory / "encrypted.key";
    write_encrypted_key(key.secret_key, encrypted);
    std::vector<std::string> bake = world_inputs(baked.world);
    bake.insert(bake.end(), {"--output", (baked.directory / "fresh").string(), "--sign-key", fifo.string()});
    struct Case {
        std::string binary;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {pak_cdn_binary(), {"verify", "--trusted-key", fifo.string(), store.string()},
         fmt::format("Error: public key \"{}\" is not a regular file\n", fifo.string())},
        {pak_cdn_binary(), {"sign", "--key", fifo.string(), store.string()},
         fmt::format("Error: secret key \"{}\" is not a regular file\n", fifo.string())},
        {pak_cdn_binary(), {"sign", "--key", encrypted.string(), "--sign-password-file", fifo.string(), store.string()},
         fmt::format("Error: password file \"{}\" is not a regular file\n", fifo.string())},
        {tools::testing::pak_slice_binary(), bake,
         fmt::format("Error: Validation(\"secret key \\\"{}\\\" is not a regular file\")\n", fifo.string())},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        const RunResult result = tools::testing::run_binary(test.binary, test.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, test.error);
    }
    EXPECT_FALSE(fs::exists(store / "release.json"));
}

TEST(SignedRelease, BothCommandsNameThePasswordFileOneWay) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    const fs::path encrypted = baked.directory / "encrypted.key";
    write_encrypted_key(key.secret_key, encrypted);
    const fs::path password = baked.directory / "password";
    write_bytes(password, "pw\n");
    fs::permissions(password, fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> bake = world_inputs(baked.world);
    bake.insert(bake.end(), {"--output", (baked.directory / "fresh").string(), "--sign-key", encrypted.string()});
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end() - (args.front() == "sign" ? 1 : 0), more.begin(), more.end());
        return args;
    };
    const std::vector<std::string> sign = {"sign", "--key", encrypted.string(), store.string()};
    const std::string wrong = fmt::format("secret key \"{}\": wrong password", encrypted.string());
    const std::string no_terminal = fmt::format(
        "secret key \"{}\" is encrypted, and there is no terminal to ask for its password: give --sign-password-file FILE",
        encrypted.string());
    struct Case {
        std::string binary;
        std::vector<std::string> args;
        std::string error;
    };
    // The password is read from the file under either name; without one and
    // without a terminal, the error names the option the command takes.
    const std::vector<Case> cases = {
        {pak_cdn_binary(), with(sign, {"--sign-password-file", password.string()}), "Error: " + wrong + "\n"},
        {pak_cdn_binary(), with(sign, {"--password-file", password.string()}), "Error: " + wrong + "\n"},
        {pak_cdn_binary(), sign, "Error: " + no_terminal + "\n"},
        {tools::testing::pak_slice_binary(), with(bake, {"--sign-password-file", password.string()}),
         fmt::format("Error: Validation({})\n", quote_text(wrong))},
        {tools::testing::pak_slice_binary(), bake, fmt::format("Error: Validation({})\n", quote_text(no_terminal))},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        const RunResult result = tools::testing::run_binary(test.binary, test.args, fs::current_path(), [] { ::setsid(); });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, test.error);
    }
}

// A release signed at the last stamp expires at it too: a later expiry would
// need a five-digit year, which no reader takes.
TEST(SignedRelease, AnExpiryPastTheLastStampStopsAtIt) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.directory / "store";
    std::vector<std::string> args = world_inputs(baked.world);
    args.insert(args.end(), {"--output", store.string()});
    ASSERT_EQ(tools::testing::run_pak_slice(args).status, 0);
    const RunResult signed_late =
        run_with_epoch({"sign", "--key", key.secret_key.string(), store.string()}, "253402300799");
    ASSERT_EQ(signed_late.status, 0) << signed_late.err;
    EXPECT_EQ(release_of(store).generated_at, "9999-12-31T23:59:59Z");
    EXPECT_EQ(release_of(store).expires, "9999-12-31T23:59:59Z");
}

TEST(SignedRelease, UnsignedBakesKeepOnlyAReleaseThatStillMatches) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.directory / "store";
    std::vector<std::string> args = world_inputs(baked.world);
    args.insert(args.end(), {"--output", store.string()});
    ::setenv("SOURCE_DATE_EPOCH", "1800000000", 1);
    ASSERT_EQ(tools::testing::run_pak_slice(args).status, 0);
    ASSERT_EQ(sign_store(store, key).status, 0);
    const std::string release_text = slurp(store / "release.json");

    // prune keeps the release; a re-bake of the same inputs and stamp keeps it too.
    EXPECT_EQ(run_pak_cdn({"prune", store.string()}).status, 0);
    const RunResult same = tools::testing::run_pak_slice(args);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(slurp(store / "release.json"), release_text);
    EXPECT_EQ(run_pak_cdn({"verify", "--trusted-key", key.public_key.string(), store.string()}).status, 0);

    // An old signature beside the release shows even without a key.
    const std::string old_signature = slurp(store / "release.json.minisig");
    ASSERT_EQ(sign_store(store, key).status, 0);
    write_bytes(store / "release.json.minisig", old_signature);
    const RunResult mismatched = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(mismatched.status, 1);
    EXPECT_TRUE(has_line(mismatched.out, "release.json.minisig: its trusted comment does not repeat the sequence 2 and "
                                         "the expiry " + release_of(store).expires + " of release.json"))
        << mismatched.out;

    // A new stamp changes manifest.json: the release no longer matches and goes.
    ::setenv("SOURCE_DATE_EPOCH", "1800000001", 1);
    const RunResult changed = tools::testing::run_pak_slice(args);
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.err, "pak-slice: removed release.json and release.json.minisig: they no longer match this bake; "
                           "sign it again (pak-cdn sign, or pak-slice --sign-key)\n");
    EXPECT_FALSE(fs::exists(store / "release.json"));
    EXPECT_FALSE(fs::exists(store / "release.json.minisig"));
    const RunResult unsigned_verify = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(unsigned_verify.status, 0);
    EXPECT_TRUE(unsigned_verify.out.ends_with(", 0 problems, 0 notes\n")) << unsigned_verify.out;

    // Without a key, a release left beside changed files is still checked for
    // digests. The release the bake removed was 2, and the directory's record
    // keeps the sequence going up.
    ASSERT_EQ(sign_store(store, key).status, 0);
    fs::remove(store / "release.json.minisig");
    flip_byte(store / "boot.tma", 100);
    const RunResult damaged = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(has_line(damaged.out, fmt::format("boot.tma: not the file release 3 vouches for, so the store is "
                                                  "mid-publish or mixes two releases (content hashes to {}, "
                                                  "release.json says {})",
                                                  hex_of_file(store / "boot.tma"),
                                                  manifest::to_hex(manifest::find_release_file(release_of(store), "boot.tma")->sha256))))
        << damaged.out;
    EXPECT_TRUE(damaged.out.ends_with("; release 3 unsigned\n")) << damaged.out;
}

// A server that streams a file without end is cut off at the size the
// release signs, not at the default limit of hundreds of megabytes.
TEST(SignedRelease, SignedSizesBoundWhatIsFetched) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    ASSERT_EQ(sign_store(store, key).status, 0);
    const manifest::Release release = release_of(store);
    auto cut_at = [&](std::string_view path) {
        return fmt::format("{}: not the file release 1 vouches for, so the store is mid-publish or mixes two releases "
                           "(more than the {} bytes release.json says)",
                           path, manifest::find_release_file(release, path)->size);
    };
    const StoreServer endless_manifest(store, {"--fault", "endless", "--only", "^manifest\\.json$"});
    const StoreServer endless_catalog(store, {"--fault", "endless", "--only", "^manifest/eor-local\\.bin$"});
    ASSERT_NE(endless_manifest.url(), "");
    ASSERT_NE(endless_catalog.url(), "");
    const RunResult manifest = run_pak_cdn({"verify", "--trusted-key", key.public_key.string(), endless_manifest.url()});
    EXPECT_EQ(manifest.status, 1);
    EXPECT_EQ(manifest.err, "Error: " + cut_at("manifest.json") + "\n");
    const RunResult catalog = run_pak_cdn({"verify", endless_catalog.url()});
    EXPECT_EQ(catalog.status, 1);
    EXPECT_TRUE(has_line(catalog.out, cut_at("manifest/eor-local.bin"))) << catalog.out;
}

TEST(SignedRelease, VerifyWithoutAKeyNotesAnExpiredRelease) {
    BakedWorld baked;
    const KeyPair key = KeyPair::make(baked.directory.path(), "release");
    const fs::path store = baked.store(2);
    const RunResult signed_long_ago =
        run_with_epoch({"sign", "--key", key.secret_key.string(), "--expires-in", "1", store.string()}, "1700000000");
    ASSERT_EQ(signed_long_ago.status, 0) << signed_long_ago.err;
    for (const std::string trust : {"not checked against a key", "unsigned"}) {
        SCOPED_TRACE(trust);
        if (trust == "unsigned") fs::remove(store / "release.json.minisig");
        const RunResult verified = run_pak_cdn({"verify", store.string()});
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_TRUE(has_line(verified.out, "release.json: note: release 1 expired at 2023-11-15T22:13:20Z: a client with the key "
                                           "refuses it, so the store is frozen unless it is signed again"))
            << verified.out;
        EXPECT_TRUE(verified.out.ends_with(", 0 problems, 1 note; release 1 " + trust + "\n")) << verified.out;
    }
}

TEST(SignedRelease, CommandLineChecks) {
    struct Case {
        std::vector<std::string> args;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {{"verify", "--min-sequence", "2", "dir"}, "error: --min-sequence: needs --trusted-key or --trusted-key-string"},
        {{"verify", "--trusted-key", "a.pub", "--trusted-key-string", "x", "dir"}, "error: --trusted-key excludes"},
        {{"sign", "dir"}, "error: --key is required"},
        {{"sign", "--key", "k", "--expires-in", "0", "dir"}, "error: --expires-in: Value 0 not in range"},
        {{"verify", "--trust-state", "state", "dir"}, "error: --trust-state: needs --trusted-key or --trusted-key-string"},
        // Sequences are read as decimal digits from 0 (1 for --sequence) to 2^53 - 1, with no wrapping.
        {{"verify", "--trusted-key", "a.pub", "--min-sequence", "-1", "dir"},
         "error: --min-sequence: a sequence from 0 to 9007199254740991 is expected, not \"-1\""},
        {{"verify", "--trusted-key", "a.pub", "--min-sequence", "18446744073709551616", "dir"},
         "error: --min-sequence: a sequence from 0 to 9007199254740991 is expected, not \"18446744073709551616\""},
        {{"get", "--trusted-key", "a.pub", "--min-sequence", "9007199254740992", "dir", "a", "1"},
         "error: --min-sequence: a sequence from 0 to 9007199254740991"},
        {{"diff", "--trusted-key", "a.pub", "--min-sequence", "+2", "a", "b"}, "error: --min-sequence: a sequence from 0"},
        {{"sign", "--key", "k", "--sequence", "0", "dir"}, "error: --sequence: a sequence from 1 to 9007199254740991"},
        {{"sign", "--key", "k", "--sequence", "9007199254740992", "dir"}, "error: --sequence: a sequence from 1"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(test.args, " ")));
        const RunResult result = run_pak_cdn(test.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.starts_with(test.error_start)) << result.err;
    }
    const RunResult bad_key = run_pak_cdn({"verify", "--trusted-key-string", "bm90IGEga2V5", "/nonexistent"});
    EXPECT_EQ(bad_key.status, 1);
    EXPECT_EQ(bad_key.err, "Error: --trusted-key-string: 9 bytes of base64, expected 42\n");
}

}  // namespace
}  // namespace pak::cdn

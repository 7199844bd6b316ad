// release.json: its exact bytes, its checks, and the stamps and trusted comment that go with it.

#include <gtest/gtest.h>

#include "manifest/release.hpp"

namespace pak::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Repeats one byte 32 times, so 0xab reads as "ab" 32 times over and the expected text is easy to
// check by eye.
Digest32 digest_of(std::uint8_t fill) {
    Digest32 digest;
    digest.fill(fill);
    return digest;
}

Release sample() {
    Release release;
    release.sequence = 3;
    release.generated_at = "2026-12-15T07:00:00Z";
    release.expires = "2027-01-14T07:00:00Z";
    // Not in alphabetical order on purpose of the comparison below: the files must be written and
    // read back in the order given.
    release.files = {{"manifest.json", 1234, digest_of(0xab)}, {"boot.tma", 99, digest_of(0x01)}};
    return release;
}

TEST(Release, WritesItsKeysInOrderAndReadsBackTheSame) {
    const std::string text = release_to_json(sample());
    // The literal ends with a line break after the last brace, and that break is part of the bytes
    // compared.
    EXPECT_EQ(text, R"({
  "version": 1,
  "sequence": 3,
  "generated_at": "2026-12-15T07:00:00Z",
  "expires": "2027-01-14T07:00:00Z",
  "files": [
    {
      "path": "manifest.json",
      "size": 1234,
      "sha256": "abababababababababababababababababababababababababababababababab"
    },
    {
      "path": "boot.tma",
      "size": 99,
      "sha256": "0101010101010101010101010101010101010101010101010101010101010101"
    }
  ]
}
)");
    auto parsed = parse_release(bytes_of(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, sample());
    // The result points into the parsed release's own list, so it is valid only while that release
    // lives and its files are unchanged. A path that is not listed gives a null pointer.
    EXPECT_EQ(find_release_file(*parsed, "boot.tma"), &parsed->files[1]);
    EXPECT_EQ(find_release_file(*parsed, "manifest/eor-cell.bin"), nullptr);
}

TEST(Release, RefusesEachMalformedField) {
    const std::string digest(64, 'a');
    auto with = [&](std::string_view fields, std::string_view files) {
        return fmt::format(R"({{"version": 1, {} "files": [{}]}})", fields, files);
    };
    const std::string times = R"("generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z",)";
    const std::string file = fmt::format(R"({{"path": "boot.tma", "size": 1, "sha256": "{}"}})", digest);
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[1]", "not a JSON object"},
        {"{", "not valid JSON"},
        {with(R"("sequence": 1,)", file), "generated_at: missing"},
        {with(R"("sequence": 0, )" + times, file), "sequence: not a number from 1 to 9007199254740991"},
        {with(R"("sequence": -1, )" + times, file), "sequence: not a whole number of 0 or more"},
        {with(R"("sequence": 1, "extra": 1, )" + times, file), "extra: not a field of a release"},
        {with(R"("sequence": 1, "generated_at": "2026-02-30T00:00:00Z", "expires": "2027-01-14T07:00:00Z",)", file),
         "generated_at: not a time of the form YYYY-MM-DDTHH:MM:SSZ"},
        {with(R"("sequence": 1, "generated_at": "2026-12-15 07:00:00Z", "expires": "2027-01-14T07:00:00Z",)", file),
         "generated_at: not a time of the form YYYY-MM-DDTHH:MM:SSZ"},
        {with(R"("sequence": 1, )" + times, file + "," + file), "files[1].path: listed twice"},
        {with(R"("sequence": 1, )" + times, fmt::format(R"({{"path": "../boot.tma", "size": 1, "sha256": "{}"}})", digest)),
         "files[0].path: not a plain relative path"},
        {with(R"("sequence": 1, )" + times, fmt::format(R"({{"path": "/boot.tma", "size": 1, "sha256": "{}"}})", digest)),
         "files[0].path: not a plain relative path"},
        {with(R"("sequence": 1, )" + times, R"({"path": "boot.tma", "size": 1, "sha256": "ABC"})"),
         "files[0].sha256: not 64 lower-case hexadecimal digits"},
        {with(R"("sequence": 1, )" + times, R"({"path": "boot.tma", "size": 1.5, "sha256": "a"})"),
         "files[0].size: not a whole number of 0 or more"},
        {with(R"("sequence": 1, )" + times, R"({"path": "boot.tma", "size": 1})"), "files[0].sha256: missing"},
        {with(R"("sequence": 1, )" + times, "7"), "files[0]: not an object"},
        {R"({"version": 3, "sequence": 1, "generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z", "files": []})",
         "version: unsupported release version 3"},
        {R"({"sequence": 1, "generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z", "files": []})",
         "version: missing"},
        // The manifest's copy belongs to the immutable layout's release file alone.
        {R"({"version": 2, "sequence": 1, "generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z", "files": []})",
         "manifest: missing"},
        {R"({"version": 2, "sequence": 1, "generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z", "files": [], "manifest": [1]})",
         "manifest: not an object"},
        {R"({"version": 1, "sequence": 1, "generated_at": "2026-12-15T07:00:00Z", "expires": "2027-01-14T07:00:00Z", "files": [], "manifest": {}})",
         "manifest: not a field of a release"},
        // Two readers could take either value of a repeated key from the same signed bytes.
        {with(R"("sequence": 2, "sequence": 9, )" + times, file), "the key \"sequence\" appears twice in one object"},
        {with(R"("sequence": 1, )" + times, fmt::format(R"({{"path": "boot.tma", "path": "boot.tmb", "size": 1, "sha256": "{}"}})", digest)),
         "the key \"path\" appears twice in one object"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        auto parsed = parse_release(bytes_of(test.text));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), test.error);
    }
}

// The immutable layout's release file: the manifest's members but the
// pointer to itself, and what a client finds when manifest.json differs.
Release immutable_sample() {
    Release release = sample();
    release.version = IMMUTABLE_RELEASE_VERSION;
    release.files = {{"releases/0123456789abcdef0123456789abcdef/boot.tma", 99, digest_of(0x01)}};
    release.manifest = manifest_copy(bytes_of(R"({"version": 2, "boot_pack": {"url": "b", "size": 9}, "namespaces": []})")).value();
    return release;
}

TEST(Release, ImmutableReleaseCarriesTheManifestCopy) {
    const Release release = immutable_sample();
    EXPECT_EQ(*release.manifest, R"({"version":2,"boot_pack":{"url":"b","size":9},"namespaces":[]})");
    const std::string text = release_to_json(release);
    EXPECT_TRUE(text.ends_with(R"(  "manifest": {
    "version": 2,
    "boot_pack": {
      "url": "b",
      "size": 9
    },
    "namespaces": []
  }
}
)")) << text;
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n")) << text;
    auto parsed = parse_release(bytes_of(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, release);
    // A copy is written as it was given: with a pointer in it, manifest_copy drops it.
    EXPECT_EQ(manifest_copy(bytes_of(R"({"a": 1, "release": {"url": "x"}, "b": 2})")), R"({"a":1,"b":2})");
    EXPECT_EQ(manifest_copy(bytes_of("[]")).error(), "not a JSON object");
}

TEST(Release, ManifestMustAgreeWithTheSignedCopy) {
    const Release release = immutable_sample();
    struct Case {
        std::string manifest;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {R"({"version": 2, "boot_pack": {"url": "b", "size": 9}, "namespaces": []})", std::nullopt},
        // The pointer is what the copy cannot hold.
        {R"({"version": 2, "boot_pack": {"url": "b", "size": 9}, "namespaces": [], "release": {"url": "r"}})", std::nullopt},
        {R"({"version": 2, "boot_pack": {"url": "c", "size": 9}, "namespaces": []})",
         "member \"boot_pack\" differs from the signed copy"},
        {R"({"version": 2, "boot_pack": {"url": "b", "size": 9}, "namespaces": [], "shard_url_template": "x/{sha256}"})",
         "member \"shard_url_template\" is not in the signed copy"},
        {R"({"version": 2, "boot_pack": {"url": "b", "size": 9}})", "member \"namespaces\" of the signed copy is missing"},
        {R"({"boot_pack": {"url": "b", "size": 9}, "version": 2, "namespaces": []})",
         "members are not in the order of the signed copy"},
        {R"({"version": 2.0, "boot_pack": {"url": "b", "size": 9}, "namespaces": []})",
         "member \"version\" differs from the signed copy"},
        {"[]", "not a JSON object"},
        {"{", "not valid JSON"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.manifest);
        EXPECT_EQ(manifest_copy_problem(release, bytes_of(test.manifest)), test.problem);
    }
    EXPECT_EQ(manifest_copy_problem(sample(), bytes_of("[]")), std::nullopt);
}

TEST(Release, TrustedCommentsAndSigningTime) {
    const Release release = sample();
    EXPECT_EQ(release_trusted_comment(release), "sequence:3\texpires:2027-01-14T07:00:00Z");
    EXPECT_TRUE(trusted_comment_matches(release_trusted_comment(release), release));
    EXPECT_TRUE(trusted_comment_matches("timestamp:1\tfile:release.json expires:2027-01-14T07:00:00Z sequence:3", release));
    EXPECT_FALSE(trusted_comment_matches("sequence:4\texpires:2027-01-14T07:00:00Z", release));
    EXPECT_FALSE(trusted_comment_matches("sequence:3", release));
    EXPECT_FALSE(trusted_comment_matches("sequence:3\tsequence:4\texpires:2027-01-14T07:00:00Z", release));

    EXPECT_EQ(signing_time("1700000000"), 1700000000);
    EXPECT_EQ(signing_time("17e8").error(),
              "SOURCE_DATE_EPOCH \"17e8\" is not a whole number of seconds from 0 to 253402300799");
    EXPECT_FALSE(signing_time("253402300800"));
    EXPECT_GT(signing_time(nullptr).value(), 1700000000);
}

}  // namespace
}  // namespace pak::manifest

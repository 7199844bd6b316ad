// The parts of the S3 source that need no server: settings and credentials,
// the s3:// form, and the reading of listings and error documents a server
// (or something posing as one) sends. The tests of apps/cdn run the rest
// against a real radosgw.

#include <gtest/gtest.h>

#include <fstream>

#include "client/s3_source.hpp"
#include "dat_testing/builders.hpp"

namespace pak::client {
namespace {

TEST(S3Url, BucketAndPrefix) {
    struct Case {
        std::string text;
        std::string bucket;  // empty: refused
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"s3://assets", "assets", ""},
        {"s3://assets/", "assets", ""},
        {"s3://assets/world/release", "assets", "world/release/"},
        {"s3://assets/world/", "assets", "world/"},
        {"s3://assets//world/", "", ""},    // keys would begin with "/"
        {"s3://assets/world//", "", ""},    // or end their prefix with "//"
        {"s3://assets/a//b", "", ""},
        {"s3://assets/a/../b", "", ""},
        {"s3://assets/./b", "", ""},
        {"s3://assets/a\rb", "", ""},
        {"s3://my.assets-2/x", "my.assets-2", "x/"},
        {"s3://ab/x", "", ""},          // too short
        {"s3://Assets/x", "", ""},      // upper case
        {"s3://-assets/x", "", ""},     // starts with "-"
        {"s3://assets/x?y", "", ""},    // a query
        {"http://assets/x", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto location = parse_s3_url(c.text);
        if (c.bucket.empty()) {
            EXPECT_FALSE(location);
            continue;
        }
        ASSERT_TRUE(location) << location.error().display();
        EXPECT_EQ(location->bucket, c.bucket);
        EXPECT_EQ(location->prefix, c.prefix);
    }
}

TEST(S3Settings, EnvironmentFirstThenTheCredentialsFile) {
    dat::testing::TempDir directory;
    const auto file = directory.path() / "credentials";
    // The profiles differ in the spaces around "=", and a comment line stands between two of them.
    // "broken" has a key but no secret, and comes after profiles that have one, so a reader that
    // carried values over from an earlier section would wrongly accept it. The temporary stream
    // closes at the end of the statement, so the file is complete before it is read.
    std::ofstream(file) << "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = default-secret\n"
                        << "# a comment\n[ci]\naws_access_key_id=CIKEY\naws_secret_access_key=ci-secret\n"
                        << "aws_session_token = ci-token\n[broken]\naws_access_key_id = ONLYKEY\n";
    struct Case {
        std::string name;
        // The variables are passed in as a value, so the cases neither depend on the environment
        // of the test process nor change it.
        Environment environment;
        std::string endpoint_option;
        std::string endpoint, region, key, secret, token;
        std::string error;  // when not empty, the whole error
    };
    const std::string path = file.string();
    // The endpoint is taken from the option, then AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL, and
    // loses a trailing "/". The region is taken from AWS_REGION, then AWS_DEFAULT_REGION, then
    // falls back to us-east-1. The "nothing" case points HOME at the temporary directory, which
    // has no .aws/credentials, so credentials of the machine running the test are not picked up.
    const std::vector<Case> cases = {
        {"variables", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"},
                       {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"}, {"AWS_DEFAULT_REGION", "eu-west-1"}},
         "", "http://127.0.0.1:9000", "eu-west-1", "K", "S", "T", ""},
        {"option before variables", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"},
                                     {"AWS_ENDPOINT_URL_S3", "http://s3.local"}, {"AWS_ENDPOINT_URL", "http://other"},
                                     {"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-west-1"}},
         "https://given.example", "https://given.example", "ap-south-1", "K", "S", "", ""},
        {"s3 endpoint before the general one", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"},
                                                {"AWS_ENDPOINT_URL_S3", "http://s3.local"}, {"AWS_ENDPOINT_URL", "http://other"}},
         "", "http://s3.local", "us-east-1", "K", "S", "", ""},
        {"default profile", {{"AWS_SHARED_CREDENTIALS_FILE", path}}, "", "", "us-east-1", "DEFAULTKEY", "default-secret", "", ""},
        {"named profile", {{"AWS_SHARED_CREDENTIALS_FILE", path}, {"AWS_PROFILE", "ci"}}, "", "", "us-east-1", "CIKEY",
         "ci-secret", "ci-token", ""},
        {"unknown profile", {{"AWS_SHARED_CREDENTIALS_FILE", path}, {"AWS_PROFILE", "nope"}}, "", "", "", "", "", "",
         "no profile \"nope\" in credentials file \"" + path + "\""},
        {"profile without its secret", {{"AWS_SHARED_CREDENTIALS_FILE", path}, {"AWS_PROFILE", "broken"}}, "", "", "", "", "", "",
         "profile \"broken\" of \"" + path + "\" lacks aws_access_key_id or aws_secret_access_key"},
        {"nothing", {{"HOME", directory.path().string()}}, "", "", "", "", "", "",
         "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or write \"" +
             (directory.path() / ".aws/credentials").string() + "\""},
        {"endpoint with a query", {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "secret-value"}},
         "http://host/?x=1", "", "", "", "", "", "endpoint \"http://host/?x=1\" is not an http:// or https:// URL without a query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = resolve_s3_settings(c.endpoint_option, c.environment);
        if (!c.error.empty()) {
            ASSERT_FALSE(settings);
            // The whole text is compared, so a message that also printed the secret key would fail
            // here.
            EXPECT_EQ(settings.error().display(), c.error);
            EXPECT_EQ(settings.error().kind, ClientError::Kind::Setting);
            continue;
        }
        ASSERT_TRUE(settings) << settings.error().display();
        EXPECT_EQ(settings->endpoint, c.endpoint);
        EXPECT_EQ(settings->region, c.region);
        EXPECT_EQ(settings->access_key_id, c.key);
        // The secret and the token have to be revealed explicitly before they can be compared with
        // plain text.
        EXPECT_EQ(settings->secret_access_key.reveal(), c.secret);
        EXPECT_EQ(settings->session_token.reveal(), c.token);
    }
}

TEST(S3Listing, PagesAreReadSafely) {
    // The first key mixes a named entity, a hexadecimal reference and a decimal one, and the
    // continuation token holds an entity too. The second object has only a key and a size.
    const std::string page =
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<Name>b</Name><Prefix>p/</Prefix><IsTruncated>true</IsTruncated>)"
        R"(<NextContinuationToken>next&amp;token</NextContinuationToken>)"
        R"(<Contents><Key>p/a&amp;b&#x2F;&#233;.bin</Key><LastModified>2026-12-15T07:30:00.000Z</LastModified>)"
        R"(<ETag>&quot;5d41402abc4b2a76b9719d911017c592&quot;</ETag><Size>5</Size></Contents>)"
        R"(<Contents><Key>p/manifest.json</Key><Size>0</Size></Contents></ListBucketResult>)";
    const auto parsed = parse_list_page(page);
    ASSERT_TRUE(parsed) << parsed.error();
    // Fatal, because the lines below index both objects.
    ASSERT_EQ(parsed->objects.size(), 2u);
    // &#x2F; is "/", and &#233; is U+00E9, which UTF-8 writes as the two bytes C3 A9.
    EXPECT_EQ(parsed->objects[0].key, "p/a&b/\xC3\xA9.bin");
    // The quotes arrive as &quot; and are dropped after decoding, which leaves the bare digits.
    EXPECT_EQ(parsed->objects[0].etag, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(parsed->objects[0].size, 5u);
    EXPECT_EQ(parsed->objects[0].last_modified, "2026-12-15T07:30:00.000Z");
    // This object has no ETag and no LastModified and is accepted all the same: a key and a size
    // are what an object must have.
    EXPECT_EQ(parsed->objects[1].key, "p/manifest.json");
    EXPECT_TRUE(parsed->truncated);
    // The token has to go back to the server for the next page as the server meant it, so the
    // &amp; that XML needs must be decoded first.
    EXPECT_EQ(parsed->next_token, "next&token");

    // Never closed in the cases below, and that is not what they are refused for: each error
    // concerns an object or the token.
    const std::string head = R"(<ListBucketResult>)";
    // One unreadable object refuses the whole page, so a caller does not take a listing with gaps
    // for a full one. 99999999999999999999 is above 2^64 - 1, which is 18446744073709551615, and
    // so fits no 64-bit size. &bogus; names no entity, and &#0; would put a NUL into the key. A
    // page that says it is cut off but gives no token leaves no way to ask for the rest.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"<Error><Code>AccessDenied</Code></Error>", "the listing is not a ListBucketResult document"},
        {head + "<Contents><Size>1</Size></Contents>", "the listing has an object without a readable key or size"},
        {head + "<Contents><Key>k</Key><Size>-1</Size></Contents>", "the listing has an object without a readable key or size"},
        {head + "<Contents><Key>k</Key><Size>99999999999999999999</Size></Contents>",
         "the listing has an object without a readable key or size"},
        {head + "<Contents><Key>k&bogus;</Key><Size>1</Size></Contents>",
         "the listing has an object without a readable key or size"},
        {head + "<Contents><Key>k&#0;</Key><Size>1</Size></Contents>",
         "the listing has an object without a readable key or size"},
        {head + "<IsTruncated>true</IsTruncated>", "the listing is cut off but gives no continuation token"},
    };
    for (const auto& [xml, error] : refused) {
        SCOPED_TRACE(xml);
        const auto result = parse_list_page(xml);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    // An element that never closes ends the scan.
    EXPECT_TRUE(parse_list_page(head + "<Contents><Key>k</Key>")->objects.empty());
}

TEST(S3Listing, KeepsObjectsCompactlyFindsThemInAnyOrderAndHoldsToItsBudget) {
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    S3Listing listing;
    const S3ListingBudget budget{.objects = 3, .key_bytes = 40, .pages = 1, .empty_pages_in_a_row = 1};
    // Not in byte order, as a server other than S3 may list them.
    ASSERT_TRUE(listing.add({"shards/b.bin", 7, md5, "2026-12-15T07:30:00.000Z"}, budget));
    ASSERT_TRUE(listing.add({"boot.tma", 9, "abc-2", "yesterday"}, budget));
    ASSERT_TRUE(listing.add({"manifest.json", 3, "", ""}, budget));
    ASSERT_TRUE(listing.finish());

    const auto shard = listing.find("shards/b.bin");
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->size, 7u);
    EXPECT_EQ(shard->etag(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(shard->modified, 1797319800);  // 2026-12-15T07:30:00Z
    const auto boot = listing.find("boot.tma");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->etag(), "");  // a multipart ETag names no MD5
    EXPECT_FALSE(boot->modified);
    EXPECT_FALSE(listing.find("shards/a.bin"));
    EXPECT_EQ(listing.at(0).key, "boot.tma");

    // One object or one key byte more than the budget is refused.
    EXPECT_EQ(listing.add({"x", 1, "", ""}, budget).error(), "more than 3 objects, more than a store holds");
    S3Listing long_keys;
    ASSERT_TRUE(long_keys.add({std::string(40, 'k'), 1, "", ""}, budget));
    EXPECT_EQ(long_keys.add({"k", 1, "", ""}, budget).error(), "more than 40 bytes of keys, more than a store holds");

    S3Listing twice;
    ASSERT_TRUE(twice.add({"manifest.json", 1, "", ""}, budget));
    ASSERT_TRUE(twice.add({"boot.tma", 1, "", ""}, budget));
    ASSERT_TRUE(twice.add({"manifest.json", 1, "", ""}, budget));
    EXPECT_EQ(twice.finish().error(), "the listing gives key \"manifest.json\" twice");
}

TEST(S3Answers, ErrorCodesDeleteErrorsAndEncodings) {
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    EXPECT_EQ(s3_error_code(bytes("<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error>")),
              "SignatureDoesNotMatch");
    EXPECT_EQ(s3_error_code(bytes("<Error><Code>Bad\n<script>Code</Code></Error>")), "BadscriptCode");
    std::string long_code = "<Error><Code>";
    long_code.append(100, 'A');
    long_code.append("</Code></Error>");
    EXPECT_EQ(s3_error_code(bytes(long_code)), "");
    EXPECT_EQ(s3_error_code(bytes("no document")), "");

    const auto errors = parse_delete_errors(
        "<DeleteResult><Error><Key>p/a</Key><Code>AccessDenied</Code></Error><Deleted><Key>p/b</Key></Deleted></DeleteResult>");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<std::string, std::string>{"p/a", "AccessDenied"}));

    EXPECT_EQ(s3_encode("shards/eor-cell/0x0A.bin", true), "shards/eor-cell/0x0A.bin");
    EXPECT_EQ(s3_encode("a b/c~d+é", false), "a%20b%2Fc~d%2B%C3%A9");
    EXPECT_EQ(xml_escape("a<&>\"'"), "a&lt;&amp;&gt;&quot;&apos;");
    EXPECT_EQ(base64_of(md5_of(bytes("hello"))), "XUFAKrxLKna5cZ2REBfFkg==");
}

// A store nothing answers for: each failure is a Fetch error that names the
// object or the store it concerns, and an upload its maker refused keeps the
// maker's error.
TEST(S3Failures, NameWhatTheyConcern) {
    S3Settings settings;
    settings.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
    settings.access_key_id = "K";
    settings.secret_access_key = Secret("S");
    S3Limits limits;
    limits.attempts = 1;
    auto opened = S3Source::open("s3://bucket/p", std::move(settings), limits);
    ASSERT_TRUE(opened) << opened.error().display();
    S3Source& source = **opened;

    const auto listed = source.list("");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ClientError::Kind::Fetch);
    EXPECT_EQ(listed.error().path, "s3://bucket/p/");
    EXPECT_TRUE(listed.error().display().starts_with("listing s3://bucket/p/: ")) << listed.error().display();

    const auto removed = source.remove(std::vector<std::string>{"shards/a.bin"});
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().display().starts_with("removing from s3://bucket/p/: ")) << removed.error().display();

    const auto head = source.head("manifest.json");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().path, "manifest.json");
    EXPECT_EQ(head.error().cause, FetchError::Kind::Failed);

    std::vector<ClientError> errors;
    source.upload_many(
        2, 1,
        [](std::size_t index) -> std::expected<S3Upload, ClientError> {
            if (index == 0) return std::unexpected(ClientError::at(ClientError::Kind::Mismatch, "shards/x.bin", "not sent"));
            return S3Upload{"boot.tma", {1, 2, 3}, "application/octet-stream", "no-cache", ""};
        },
        [&](std::size_t, std::uint64_t, S3WriteResult&& result) {
            if (!result) errors.push_back(std::move(result.error()));
            return true;
        });
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].display(), "shards/x.bin: not sent");
    EXPECT_EQ(errors[1].kind, ClientError::Kind::Fetch);
    EXPECT_EQ(errors[1].path, "boot.tma");

    const auto refused = source.fetch("../boot.tma", 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FetchError::Kind::Refused);
    EXPECT_EQ(refused.error().message, "refused: not a plain relative path");
    const auto failed = source.fetch("boot.tma", 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FetchError::Kind::Failed);
    EXPECT_TRUE(failed.error().message.starts_with("transfer failed: ")) << failed.error().message;
}

}  // namespace
}  // namespace pak::client

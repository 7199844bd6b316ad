#include "client/s3_settings.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iterator>

#include "client/source.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"

extern char** environ;

namespace pak::client {
namespace {

constexpr std::string_view S3_SCHEME = "s3://";
// A credentials file holds a few profiles; a larger one is not read.
constexpr std::streamsize CREDENTIALS_FILE_LIMIT = 1 << 20;
constexpr std::string_view DEFAULT_REGION = "us-east-1";

// An absent variable and one set to nothing both give an empty view, so callers treat them alike.
// The view points into the environment and must not outlive it.
std::string_view value_of(const Environment& environment, std::string_view name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view trim(std::string_view text) {
    // The carriage return is in the set so that a file with CRLF line ends, split at the newline,
    // leaves no stray character on a value.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool valid_bucket(std::string_view bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (const char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    }
    // Dots and hyphens are allowed inside the name but not at its ends: "my-bucket" passes,
    // "-bucket" and "bucket." do not. The length check above makes front() and back() valid here.
    return bucket.front() != '.' && bucket.front() != '-' && bucket.back() != '.' && bucket.back() != '-';
}

// What may stand between the bucket and a store's keys: named components
// only, nothing a URL or a key would read otherwise.
bool plain_prefix(std::string_view prefix) {
    constexpr std::size_t PREFIX_LIMIT = 512;
    if (prefix.empty()) return true;
    if (prefix.size() > PREFIX_LIMIT || prefix.find_first_of("?#\\") != std::string_view::npos) return false;
    return !has_control_character(prefix) && manifest::has_only_named_components(prefix);
}

bool valid_endpoint(std::string_view endpoint) {
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) return false;
    // A query or fragment would get in the way of the path and parameters that each request adds,
    // and whitespace has no place in a URL.
    return endpoint.find_first_of("?# \t\r\n") == std::string_view::npos;
}

// The keys of one profile of a shared credentials file, or an error that
// names the file and line but never a value.
struct ProfileKeys {
    std::string access_key_id;
    Secret secret_access_key;
    Secret session_token;
    // Set once a section header matches, even if the section holds no keys, so the caller can tell
    // a missing profile from an incomplete one.
    bool found = false;
};

std::unexpected<ClientError> setting_error(std::string message) {
    return std::unexpected(ClientError::of(ClientError::Kind::Setting, std::move(message)));
}

std::expected<ProfileKeys, ClientError> read_profile(const std::string& path, std::string_view profile) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected(
            ClientError::of(ClientError::Kind::Io, fmt::format("cannot read credentials file {}", quote_path(path))));
    }
    std::string buffer;
    // One byte over the limit, so that a file of exactly 1 MiB passes while a longer one fills the
    // extra byte and is refused below. gcount() then gives the length really read.
    buffer.resize(static_cast<std::size_t>(CREDENTIALS_FILE_LIMIT) + 1);
    file.read(buffer.data(), CREDENTIALS_FILE_LIMIT + 1);
    buffer.resize(static_cast<std::size_t>(file.gcount()));
    // From here the file text, which holds the keys of all its profiles, sits in a Secret and is
    // wiped on every return path. The views taken below point into it, so values must be copied
    // out before the function ends.
    const Secret contents(std::move(buffer));
    if (contents.reveal().size() > static_cast<std::size_t>(CREDENTIALS_FILE_LIMIT)) {
        return setting_error(fmt::format("credentials file {} is larger than 1 MiB", quote_path(path)));
    }
    ProfileKeys keys;
    bool inside = false;
    std::string_view rest = contents.reveal();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            // The length cannot underflow: a line that starts with "[" and ends with "]" has at
            // least two characters. Each header sets the flag anew, so keys of other profiles are
            // passed over; if the wanted profile appears twice, the sections are merged and later
            // values win.
            inside = trim(line.substr(1, line.size() - 2)) == profile;
            keys.found = keys.found || inside;
            continue;
        }
        // The first "=" splits the line, so a value may contain more of them: "aws_session_token =
        // ab=cd" gives "ab=cd". Lines before the first header are skipped because inside starts
        // out false.
        const auto equals = line.find('=');
        if (!inside || equals == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (name == "aws_access_key_id") keys.access_key_id = std::string(value);
        if (name == "aws_secret_access_key") keys.secret_access_key = Secret(std::string(value));
        if (name == "aws_session_token") keys.session_token = Secret(std::string(value));
    }
    return keys;
}

std::expected<void, ClientError> resolve_credentials(S3Settings& settings, const Environment& environment) {
    const std::string_view access = value_of(environment, "AWS_ACCESS_KEY_ID");
    const std::string_view secret = value_of(environment, "AWS_SECRET_ACCESS_KEY");
    // The variables count as a pair. If either is empty, both are ignored and the file is used, so
    // an access key is never joined with a secret from the other source. The session token follows
    // the same source and may be empty.
    if (!access.empty() && !secret.empty()) {
        settings.access_key_id = std::string(access);
        settings.secret_access_key = Secret(std::string(secret));
        settings.session_token = Secret(std::string(value_of(environment, "AWS_SESSION_TOKEN")));
        return {};
    }
    std::string path(value_of(environment, "AWS_SHARED_CREDENTIALS_FILE"));
    if (path.empty()) {
        const std::string_view home = value_of(environment, "HOME");
        if (home.empty()) {
            return setting_error("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
        }
        path = fmt::format("{}/.aws/credentials", home);
    }
    std::string profile(value_of(environment, "AWS_PROFILE"));
    if (profile.empty()) profile = "default";
    // Tested before read_profile so that a file that cannot be opened is reported as missing
    // credentials, with the ways to supply them, rather than as an Io error.
    if (!std::ifstream(path)) {
        return setting_error(fmt::format("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or write {}",
                                         quote_path(path)));
    }
    PAK_TRY_ASSIGN(ProfileKeys keys, read_profile(path, profile));
    if (!keys.found) {
        return setting_error(fmt::format("no profile {} in credentials file {}", quote_text(profile), quote_path(path)));
    }
    if (keys.access_key_id.empty() || keys.secret_access_key.empty()) {
        return setting_error(fmt::format("profile {} of {} lacks aws_access_key_id or aws_secret_access_key",
                                         quote_text(profile), quote_path(path)));
    }
    // The settings are changed after the checks have passed, so a failed lookup leaves them as
    // they were.
    settings.access_key_id = std::move(keys.access_key_id);
    settings.secret_access_key = std::move(keys.secret_access_key);
    settings.session_token = std::move(keys.session_token);
    return {};
}

}  // namespace

Secret::~Secret() { wipe(); }

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // Wiping comes first because the assignment may free the old buffer for a larger one, and
        // the old characters would stay in released memory. The self-assignment test keeps this
        // from destroying the value it is about to copy.
        wipe();
        value_ = other.value_;
    }
    return *this;
}

// Moving a short string copies its characters out of the object itself, so the source can still
// hold them; wiping it removes that second copy.
Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
        other.wipe();
    }
    return *this;
}

void Secret::wipe() {
    // The whole buffer, not only the characters in use: a shorter value may
    // have been assigned over a longer one.
    if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
    // Cleansing overwrites the bytes but leaves the length alone; without this the value would
    // read as a run of zero bytes.
    value_.clear();
}

std::string S3Location::display() const { return fmt::format("s3://{}/{}", bucket, prefix); }

bool is_s3_url(std::string_view text) { return text.starts_with(S3_SCHEME); }

std::expected<S3Location, ClientError> parse_s3_url(std::string_view text) {
    if (!is_s3_url(text)) return setting_error(fmt::format("{} is not an s3:// URL", quote_text(text)));
    std::string_view rest = text.substr(S3_SCHEME.size());
    const auto slash = rest.find('/');
    S3Location location;
    location.bucket = std::string(rest.substr(0, slash));
    if (!valid_bucket(location.bucket)) {
        return setting_error(fmt::format("{} does not name a bucket (3 to 63 of a-z, 0-9, \".\" and \"-\")",
                                           quote_text(text)));
    }
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // One "/" may end the prefix; any other empty component would begin or split keys with "/".
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (!plain_prefix(prefix)) {
        return setting_error(fmt::format("{}: the prefix must be a plain path such as \"release/\" (no empty, "
                                         "\".\" or \"..\" component, no \"?\", \"#\" or control character)",
                                         quote_text(text)));
    }
    if (!prefix.empty()) location.prefix = fmt::format("{}/", prefix);
    return location;
}

Environment process_environment() {
    Environment environment;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string_view text = *variable;
        // "HOME=" is matched with its equals sign so that longer names beginning with HOME are
        // left out.
        if (!text.starts_with("AWS_") && !text.starts_with("HOME=")) continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

// The endpoint comes from the option, then AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL; the first
// that is not empty wins. With none set the endpoint stays empty and is not an error.
std::expected<S3Settings, ClientError> resolve_s3_settings(std::string_view endpoint_option,
                                                           const Environment& environment) {
    S3Settings settings;
    std::string_view endpoint = endpoint_option;
    if (endpoint.empty()) endpoint = value_of(environment, "AWS_ENDPOINT_URL_S3");
    if (endpoint.empty()) endpoint = value_of(environment, "AWS_ENDPOINT_URL");
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    if (!endpoint.empty() && !valid_endpoint(endpoint)) {
        return setting_error(fmt::format("endpoint {} is not an http:// or https:// URL without a query",
                                           quote_text(endpoint)));
    }
    settings.endpoint = std::string(endpoint);
    std::string_view region = value_of(environment, "AWS_REGION");
    if (region.empty()) region = value_of(environment, "AWS_DEFAULT_REGION");
    if (region.empty()) region = DEFAULT_REGION;
    // The characters refused here would change the meaning of a host name or a signature scope
    // that the region is placed in.
    if (region.find_first_of(":/ \t\r\n") != std::string_view::npos || region.size() > 64) {
        return setting_error(fmt::format("region {} is not a region name", quote_text(region)));
    }
    settings.region = std::string(region);
    PAK_TRY(resolve_credentials(settings, environment));
    return settings;
}

}  // namespace pak::client

#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "client/error.hpp"

namespace pak::client {

// A text that must not outlive its use: its bytes are wiped when it goes.
// It is never formatted; only the request signer reads it.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    ~Secret();
    Secret(const Secret& other) : value_(other.value_) {}
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;

    bool empty() const { return value_.empty(); }
    const std::string& reveal() const { return value_; }

private:
    void wipe();

    std::string value_;
};

// Where a store lies in object storage: "s3://BUCKET/PREFIX". The prefix is
// empty or ends with "/".
struct S3Location {
    std::string bucket;
    std::string prefix;

    // "s3://bucket/prefix/" as given back to the user.
    std::string display() const;
};

// "s3://" starts the text.
bool is_s3_url(std::string_view text);

// Parses "s3://BUCKET" or "s3://BUCKET/PREFIX"; the bucket name must be one
// S3 accepts (3 to 63 lower-case letters, digits, "." and "-").
std::expected<S3Location, ClientError> parse_s3_url(std::string_view text);

// How requests reach the storage and whom they are signed for, as the AWS
// command line finds them.
struct S3Settings {
    // "http(s)://host[:port]" without a trailing "/"; empty means Amazon S3 itself.
    std::string endpoint;
    std::string region = "us-east-1";
    std::string access_key_id;
    Secret secret_access_key;
    Secret session_token;  // empty without temporary credentials
};

// The environment's variables, by name; tests hand in their own.
using Environment = std::map<std::string, std::string, std::less<>>;

// The variables of this process that the settings read.
Environment process_environment();

// The endpoint from `endpoint_option`, else AWS_ENDPOINT_URL_S3, else
// AWS_ENDPOINT_URL; the region from AWS_REGION or AWS_DEFAULT_REGION; the
// credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN, else from the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) under the profile
// AWS_PROFILE (or "default"). No error text holds a secret.
std::expected<S3Settings, ClientError> resolve_s3_settings(std::string_view endpoint_option,
                                                           const Environment& environment);

}  // namespace pak::client

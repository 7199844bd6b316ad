// A signed release as a client fetches it: the input is the text of
// release.json, then (after the first zero byte, which JSON text cannot
// hold) the text of release.json.minisig. Both parsers run on their own and
// as a client reads the pair, with and without a trusted key; whatever they
// accept must write back to the same value, and no release may be believed
// unless its signature checks out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/client.hpp"
#include "client/release.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/release.hpp"
#include "signing/keys.hpp"
#include "signing/signature.hpp"

namespace {

using namespace pak::client;

// The public key of the seed corpus's signatures, so that the seeds reach
// every check after the signature's.
constexpr std::string_view SEED_PUBLIC_KEY = "RWQ3XtWJ2ZuseKfAVJaUoa0B1/oldBKKr5TWRPcXfe0aFWDFZSpQ2ZRI";
// 2030-01-01: after the seeds' releases were signed, before they expire.
constexpr std::int64_t NOW = 1893456000;

class MemoryStore final : public Source {
public:
    MemoryStore(Bytes release, Bytes signature) : release_(std::move(release)), signature_(std::move(signature)) {}

    const std::string& name() const override { return name_; }

    FetchResult fetch(std::string_view path, std::uint64_t size_limit) override {
        if (!is_safe_relative_path(path)) __builtin_trap();
        if (path != "release.json" && path != "release.json.minisig") {
            return std::unexpected(FetchError{FetchError::Kind::Missing, "missing"});
        }
        const Bytes& bytes = path == "release.json" ? release_ : signature_;
        if (bytes.size() > size_limit) return std::unexpected(FetchError{FetchError::Kind::TooLarge, "too large"});
        return bytes;
    }

    void fetch_many(std::span<const FetchRequest> requests, unsigned, const FetchConsumer& consume) override {
        for (std::size_t index = 0; index < requests.size(); ++index) {
            consume(index, fetch(requests[index].path, requests[index].size_limit));
        }
    }

private:
    std::string name_ = "memory";
    Bytes release_;
    Bytes signature_;
};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void exercise_release(std::span<const std::uint8_t> text) {
    const auto release = pak::manifest::parse_release(text);
    if (!release) return;
    const auto again = pak::manifest::parse_release(bytes_of(pak::manifest::release_to_json(*release)));
    require(again && *again == *release);
    require(pak::parse_utc_stamp(release->expires).has_value());
    (void)pak::manifest::trusted_comment_matches(pak::manifest::release_trusted_comment(*release), *release);
}

void exercise_signature(std::span<const std::uint8_t> text, std::span<const std::uint8_t> message,
                        const pak::signing::PublicKey& key) {
    const auto signature = pak::signing::parse_signature(text);
    (void)pak::signing::parse_public_key_file(text);
    // Opening an encrypted key would run scrypt with the file's own limits: parsing alone here.
    if (auto secret = pak::signing::SecretKeyFile::parse(text); secret && !secret->encrypted()) {
        (void)secret->open({});
    }
    if (!signature) return;
    const auto again = pak::signing::parse_signature(bytes_of(pak::signing::format_signature(*signature)));
    require(again && again->key_id == signature->key_id && again->signature == signature->signature &&
            again->trusted_comment == signature->trusted_comment &&
            again->global_signature == signature->global_signature);
    (void)pak::signing::verify_signature(key, message, *signature);
}

void exercise_client(const Bytes& release, const Bytes& signature, const pak::signing::PublicKey& key) {
    MemoryStore store(release, signature);
    TrustOptions trust;
    trust.trusted_key = key;
    trust.min_sequence = 2;
    const auto trusted = read_release(store, trust, NOW);
    if (trusted && *trusted) {
        // Believed only with a signature by the key over exactly these bytes.
        const auto parsed = pak::signing::parse_signature(signature);
        require(parsed && pak::signing::verify_signature(key, release, *parsed));
        require((*trusted)->release.sequence >= 2 && (*trusted)->trust == ReleaseTrust::Verified);
    }
    const auto unchecked = read_release(store, TrustOptions{}, NOW);
    if (unchecked && *unchecked) require((*unchecked)->trust == ReleaseTrust::NotChecked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pak::signing::PublicKey key = pak::signing::parse_public_key_base64(SEED_PUBLIC_KEY).value();
    const std::span<const std::uint8_t> input(data, size);
    const auto split = std::find(input.begin(), input.end(), std::uint8_t{0});
    const Bytes release(input.begin(), split);
    const Bytes signature(split == input.end() ? split : split + 1, input.end());
    exercise_release(release);
    exercise_signature(signature, release, key);
    exercise_client(release, signature, key);
    return 0;
}

#include "publish.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <unordered_map>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "client/s3_source.hpp"
#include "common/hex.hpp"
#include "common/try.hpp"
#include "client/store_layout.hpp"
#include "progress.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

using client::Bytes;
using client::ClientError;
using client::S3Object;
using client::S3Source;

constexpr std::string_view IMMUTABLE_CACHE = "public, max-age=31536000, immutable";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view BINARY_TYPE = "application/octet-stream";
// The release file and its signature are small; anything larger is not one.
constexpr std::uint64_t RELEASE_FILE_LIMIT = std::uint64_t{1} << 20;
constexpr std::array<std::string_view, 2> RELEASE_FILES = {client::RELEASE_FILE, client::RELEASE_SIGNATURE_FILE};
// A bucket prefix with more objects than this is not one store.
constexpr std::size_t LISTING_LIMIT = 20'000'000;

// A shard file of the bake, and what its name promises.
struct ShardFile {
    std::string path;
    client::EntryLocation expected;
};

// A file whose content changes between releases under the same name, read
// whole and checked before anything is sent.
struct MutableFile {
    std::string path;
    Bytes bytes;
    std::string md5_hex;
    std::string sha256_hex;
    std::string_view content_type;
};

// Everything the release needs in the bucket.
struct Release {
    std::vector<ShardFile> shards;
    std::vector<client::S3Copy> links;  // each a copy of its shard
    std::vector<MutableFile> files;     // catalogs, boot.tma, manifest.json, release files
    std::string boot_path;              // boot.tma, as the manifest names it
    client::Digest32 boot_sha256{};
};

// What the bucket holds, by key relative to the prefix.
using Listing = std::unordered_map<std::string, S3Object>;

struct StepCount {
    std::uint64_t sent = 0;  // uploaded or copied (or, in a dry run, to be)
    std::uint64_t bytes = 0;
    std::uint64_t present = 0;
    std::uint64_t headers_fixed = 0;
};

struct Outcome {
    std::optional<std::string> previous_release;  // generated_at of the manifest found in the bucket
    StepCount shards;
    StepCount links;
    StepCount files;
    std::vector<std::string> files_sent;
};

std::string hex_of(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

std::string mutable_cache(const PublishOptions& options) {
    return fmt::format("public, max-age={}", options.mutable_max_age);
}

MutableFile mutable_file(std::string path, Bytes bytes, std::string_view content_type) {
    client::Sha256 hasher;
    MutableFile file{std::move(path), std::move(bytes), {}, {}, content_type};
    file.md5_hex = hex_of(client::md5_of(file.bytes));
    file.sha256_hex = client::to_hex(hasher.digest(file.bytes));
    return file;
}

std::unexpected<client::ClientError> release_error(client::ClientError::Kind kind, std::string path,
                                                   std::string message) {
    return std::unexpected(client::ClientError::at(kind, std::move(path), std::move(message)));
}

std::expected<Bytes, client::ClientError> fetch_file(client::Source& source, const std::string& path,
                                                     std::uint64_t size_limit) {
    auto bytes = source.fetch(path, size_limit);
    if (!bytes) return std::unexpected(client::ClientError::fetch(path, bytes.error()));
    return std::move(*bytes);
}

// Reads the bake's manifest, catalogs and boot pack, checking each, and
// lists the shards and links they name.
std::expected<Release, client::ClientError> read_release(const std::string& directory) {
    using Kind = client::ClientError::Kind;
    PAK_TRY_ASSIGN(auto opened, client::DirectorySource::open(directory));
    PAK_TRY_ASSIGN(Bytes manifest_bytes, fetch_file(*opened, std::string(client::MANIFEST_FILE), client::MANIFEST_SIZE_LIMIT));
    PAK_TRY_ASSIGN(client::Client client, client::Client::from_manifest_text(std::move(opened), manifest_bytes));
    const client::ManifestDocument& document = client.manifest();

    Release release;
    std::unordered_map<std::string, std::size_t> shard_index;
    auto add_shard = [&](std::string path, client::EntryLocation location) -> std::expected<void, client::ClientError> {
        if (!client::is_safe_relative_path(path)) return release_error(Kind::Refused, path, "not a plain relative path");
        const auto [found, fresh] = shard_index.emplace(path, release.shards.size());
        if (fresh) {
            release.shards.push_back({std::move(path), std::move(location)});
        } else if (release.shards[found->second].expected.size != location.size) {
            return release_error(Kind::Mismatch, path, "entries of one shard disagree on its size");
        }
        return {};
    };

    // Schema 1 names its shards in the manifest, schema 2 in its catalogs,
    // whose bytes are sent as they are decoded here.
    const bool links = client.has_convention_links();
    PAK_TRY(client.walk_entries({
        [&](std::string shard, const client::EntryLocation& location) -> std::expected<void, client::ClientError> {
            if (links) release.links.push_back({client::convention_link_path(location.key.label, location.key.file_id), shard, "", ""});
            return add_shard(std::move(shard), location);
        },
        [&](std::string path, Bytes bytes) -> std::expected<void, client::ClientError> {
            release.files.push_back(mutable_file(std::move(path), std::move(bytes), BINARY_TYPE));
            return {};
        },
    }));

    const client::BootPackRecord& boot = document.boot_pack;
    if (!client::is_safe_relative_path(boot.url)) return release_error(Kind::Refused, boot.url, "not a plain relative path");
    PAK_TRY_ASSIGN(Bytes boot_bytes, fetch_file(client.source(), boot.url, boot.size));
    client::Sha256 hasher;
    client::EntryLocation boot_location;
    boot_location.size = boot.size;
    boot_location.sha256 = boot.sha256;
    if (auto problem = client::content_problem(boot_bytes, boot_location, hasher)) {
        return release_error(Kind::Mismatch, boot.url, fmt::format("{}; nothing sent", *problem));
    }
    release.boot_path = boot.url;
    release.boot_sha256 = boot.sha256;
    release.files.push_back(mutable_file(boot.url, std::move(boot_bytes), BINARY_TYPE));
    release.files.push_back(mutable_file(std::string(client::MANIFEST_FILE), std::move(manifest_bytes), JSON_TYPE));

    // A signed bake has its release file and signature at the root; they go last.
    for (const std::string_view name : RELEASE_FILES) {
        auto bytes = client.source().fetch(name, RELEASE_FILE_LIMIT);
        if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) continue;
        if (!bytes) return std::unexpected(client::ClientError::fetch(std::string(name), bytes.error()));
        release.files.push_back(
            mutable_file(std::string(name), std::move(*bytes), name.ends_with(".json") ? JSON_TYPE : BINARY_TYPE));
    }
    return release;
}

class Publisher {
public:
    Publisher(const PublishOptions& options, Release release, S3Source& bucket)
        : options_(options), release_(std::move(release)), bucket_(bucket), progress_("publish") {}

    // The order a disk's release switch has, for a bucket that has no
    // renames: everything the new manifest refers to first; links that do
    // not exist yet (no catalog a client holds names them); then the files
    // that change under their names, so that a client which checks boot.tma
    // against its manifest sees a pair that disagrees until the release is
    // whole; last, the links whose content changes.
    std::expected<Outcome, ClientError> run() {
        PAK_TRY(read_previous());
        PAK_TRY_ASSIGN(std::vector<S3Object> listed, bucket_.list("", LISTING_LIMIT));
        for (S3Object& object : listed) listing_.emplace(object.key, std::move(object));
        PAK_TRY_ASSIGN(const std::vector<std::size_t> order, file_order());
        if (auto sent = send_shards(); !sent) return untouched(std::move(sent.error()));
        const bool links = options_.links == LinkMode::Copy;
        if (links) {
            if (auto copied = copy_links(false); !copied) return untouched(std::move(copied.error()));
        }
        PAK_TRY(send_files(order));
        if (links) PAK_TRY(copy_links(true));
        progress_.clear();
        return std::move(outcome_);
    }

private:
    // A failure before manifest.json was sent leaves the bucket's release as it was, and says so.
    static std::unexpected<ClientError> untouched(ClientError error) {
        error.message += "; manifest.json not touched";
        return std::unexpected(std::move(error));
    }

    // A file of the bucket that could not be read, named by its s3:// URL.
    ClientError bucket_error(std::string_view path, const client::FetchError& error) const {
        return ClientError::fetch(bucket_.location().display() + std::string(path), error);
    }

    // The bucket's current release, when it has one: only its date is
    // reported; what is there is learned from the listing.
    std::expected<void, ClientError> read_previous() {
        auto bytes = bucket_.fetch(client::MANIFEST_FILE, client::MANIFEST_SIZE_LIMIT);
        if (!bytes) {
            if (bytes.error().kind == client::FetchError::Kind::Missing) return {};
            return std::unexpected(bucket_error(client::MANIFEST_FILE, bytes.error()));
        }
        if (auto document = client::parse_manifest(*bytes)) {
            outcome_.previous_release = document->generated_at;
            previous_boot_ = document->boot_pack;
        }
        return {};
    }

    // Whether the bucket's boot.tma is not the one its manifest.json
    // describes: a publish stopped between the two left them so.
    std::expected<bool, ClientError> served_pair_disagrees() {
        if (!previous_boot_) return false;
        const S3Object* object = listed(previous_boot_->url);
        if (object == nullptr) return false;
        if (object->size != previous_boot_->size) return true;
        // A boot pack is a few megabytes; one larger than this is not read back.
        constexpr std::uint64_t LARGEST_COMPARED = std::uint64_t{1} << 30;
        if (object->size > LARGEST_COMPARED) return false;
        const MutableFile* boot = find_file(previous_boot_->url);
        // The same bytes as this release's boot pack, which that manifest describes too.
        if (boot != nullptr && object->etag == boot->md5_hex &&
            release_.boot_sha256 == previous_boot_->sha256) {
            return false;
        }
        auto bytes = bucket_.fetch(previous_boot_->url, previous_boot_->size);
        if (!bytes) {
            if (bytes.error().kind == client::FetchError::Kind::Missing) return false;
            return std::unexpected(bucket_error(previous_boot_->url, bytes.error()));
        }
        return client::Sha256().digest(*bytes) != previous_boot_->sha256;
    }

    const MutableFile* find_file(std::string_view path) const {
        const auto found = std::ranges::find(release_.files, path, &MutableFile::path);
        return found == release_.files.end() ? nullptr : &*found;
    }

    // The files in the order they are sent: boot.tma first and manifest.json
    // after the catalogs; where the bucket's pair already disagrees, boot.tma
    // goes after manifest.json instead, for sending it first could make the
    // old manifest agree with it again while the catalogs are new. The
    // release file and its signature come last.
    std::expected<std::vector<std::size_t>, ClientError> file_order() {
        PAK_TRY_ASSIGN(const bool disagrees, served_pair_disagrees());
        const std::string& boot = release_.boot_path;
        std::vector<std::size_t> boot_files, catalogs, manifest_files, release_files;
        for (std::size_t index = 0; index < release_.files.size(); ++index) {
            const std::string& path = release_.files[index].path;
            if (path == boot) {
                boot_files.push_back(index);
            } else if (path == client::MANIFEST_FILE) {
                manifest_files.push_back(index);
            } else if (std::ranges::find(RELEASE_FILES, path) != RELEASE_FILES.end()) {
                release_files.push_back(index);
            } else {
                catalogs.push_back(index);
            }
        }
        std::vector<std::size_t> order;
        const auto append = [&order](const std::vector<std::size_t>& part) { order.insert(order.end(), part.begin(), part.end()); };
        if (!disagrees) append(boot_files);
        append(catalogs);
        append(manifest_files);
        if (disagrees) append(boot_files);
        append(release_files);
        return order;
    }

    const S3Object* listed(const std::string& key) const {
        const auto found = listing_.find(key);
        return found == listing_.end() ? nullptr : &found->second;
    }

    // Shards are named by their bytes: one of the right size under its name is the right one.
    std::expected<void, ClientError> send_shards() {
        std::vector<const ShardFile*> missing;
        for (const ShardFile& shard : release_.shards) {
            const S3Object* object = listed(shard.path);
            if (object != nullptr && object->size == shard.expected.size) {
                etags_[shard.path] = object->etag;
                ++outcome_.shards.present;
            } else {
                missing.push_back(&shard);
                outcome_.shards.bytes += shard.expected.size;
            }
        }
        outcome_.shards.sent = missing.size();
        if (options_.dry_run || missing.empty()) return {};
        progress_.start("shards", missing.size());
        std::optional<ClientError> failure;
        PAK_TRY_ASSIGN(const auto local, client::DirectorySource::open(options_.directory));
        client::Sha256 hasher;
        bucket_.upload_many(
            missing.size(), options_.jobs,
            [&](std::size_t index) -> std::expected<client::S3Upload, ClientError> {
                const ShardFile& shard = *missing[index];
                auto bytes = local->fetch(shard.path, shard.expected.size);
                if (!bytes) return std::unexpected(ClientError::fetch(shard.path, bytes.error()));
                const client::Digest32 digest = hasher.digest(*bytes);
                if (bytes->size() != shard.expected.size ||
                    (shard.expected.sha256 ? digest != *shard.expected.sha256
                                           : client::first_16(digest) != shard.expected.digest16)) {
                    return std::unexpected(ClientError::at(ClientError::Kind::Mismatch, shard.path,
                                                           "its bytes do not match its name and size; not sent"));
                }
                return client::S3Upload{shard.path, std::move(*bytes), std::string(BINARY_TYPE),
                                        std::string(IMMUTABLE_CACHE), client::to_hex(digest)};
            },
            [&](std::size_t index, std::uint64_t bytes, client::S3WriteResult&& result) {
                progress_.advance(1, bytes);
                if (!result) {
                    if (!failure) failure = std::move(result.error()).within("uploading ");
                    return false;
                }
                etags_[missing[index]->path] = std::move(*result);
                return true;
            });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // A link is right when an object is there with its shard's ETag (the
    // MD5 of the same bytes). `changed`: the links that are there with other
    // content, else those that are missing.
    std::expected<void, ClientError> copy_links(bool changed) {
        std::vector<client::S3Copy> copies;
        const std::string cache = mutable_cache(options_);
        for (const client::S3Copy& link : release_.links) {
            const S3Object* object = listed(link.key);
            if ((object != nullptr) != changed) continue;
            const auto shard = etags_.find(link.from_key);
            if (object != nullptr && shard != etags_.end() && !object->etag.empty() && object->etag == shard->second) {
                ++outcome_.links.present;
                continue;
            }
            copies.push_back({link.key, link.from_key, std::string(BINARY_TYPE), cache});
        }
        outcome_.links.sent += copies.size();
        if (options_.dry_run || copies.empty()) return {};
        progress_.start("links", copies.size());
        std::optional<ClientError> failure;
        bucket_.copy_many(copies, options_.jobs, [&](std::size_t index, client::S3WriteResult&& result) {
            progress_.advance(1);
            if (!result && !failure) {
                failure = std::move(result.error()).within(fmt::format("copying {} to ", copies[index].from_key));
            }
            return result.has_value();
        });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // The files one after another in `order`: each only once the one
    // before has arrived.
    std::expected<void, ClientError> send_files(const std::vector<std::size_t>& order) {
        const std::string cache = mutable_cache(options_);
        progress_.start("files", release_.files.size());
        bool manifest_touched = false;
        for (const std::size_t index : order) {
            MutableFile& file = release_.files[index];
            manifest_touched = manifest_touched || file.path == client::MANIFEST_FILE;
            auto sent = send_file(file, cache);
            progress_.advance(1, file.bytes.size());
            // A failed manifest.json upload leaves the previous one (a PUT replaces an object whole).
            if (!sent) {
                if (manifest_touched && file.path != client::MANIFEST_FILE) return std::unexpected(std::move(sent.error()));
                return untouched(std::move(sent.error()));
            }
        }
        return {};
    }

    std::expected<void, ClientError> send_file(MutableFile& file, const std::string& cache) {
        const S3Object* object = listed(file.path);
        if (object != nullptr && object->size == file.bytes.size() && object->etag == file.md5_hex) {
            ++outcome_.files.present;
            return fix_headers(file, cache);
        }
        ++outcome_.files.sent;
        outcome_.files.bytes += file.bytes.size();
        outcome_.files_sent.push_back(file.path);
        if (options_.dry_run) return {};
        std::optional<ClientError> failure;
        bucket_.upload_many(
            1, 1,
            [&](std::size_t) -> std::expected<client::S3Upload, ClientError> {
                return client::S3Upload{file.path, file.bytes, std::string(file.content_type), cache, file.sha256_hex};
            },
            [&](std::size_t, std::uint64_t, client::S3WriteResult&& result) {
                if (!result) failure = std::move(result.error()).within("uploading ");
                return true;
            });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // An object with the right bytes and wrong headers is copied onto itself with the right ones.
    std::expected<void, ClientError> fix_headers(const MutableFile& file, const std::string& cache) {
        auto head = bucket_.head(file.path);
        if (!head) return std::unexpected(std::move(head.error()).within("reading the headers of "));
        if (*head && (*head)->content_type == file.content_type && (*head)->cache_control == cache) return {};
        ++outcome_.files.headers_fixed;
        if (options_.dry_run) return {};
        const client::S3Copy copy{file.path, file.path, std::string(file.content_type), cache};
        std::optional<ClientError> failure;
        bucket_.copy_many(std::span(&copy, 1), 1, [&](std::size_t, client::S3WriteResult&& result) {
            // The object is named inside the sentence rather than before the reason.
            if (!result) {
                failure = std::move(result.error()).about({}).within(
                    fmt::format("putting the headers of {} right: ", file.path));
            }
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    const PublishOptions& options_;
    Release release_;
    S3Source& bucket_;
    Progress progress_;
    Listing listing_;
    std::unordered_map<std::string, std::string> etags_;  // of every shard in the bucket, by key
    std::optional<client::BootPackRecord> previous_boot_;  // as the bucket's manifest.json describes it
    Outcome outcome_;
};

nlohmann::ordered_json step_json(const StepCount& step, const char* sent_name) {
    nlohmann::ordered_json json;
    json[sent_name] = step.sent;
    json["bytes"] = step.bytes;
    json["present"] = step.present;
    return json;
}

void print_report(const PublishOptions& options, const Outcome& outcome, const S3Source& bucket_source,
                  const std::map<std::string, std::uint64_t>& requests) {
    std::uint64_t request_total = 0;
    for (const auto& [method, count] : requests) request_total += count;
    const bool links = options.links == LinkMode::Copy;
    if (options.json) {
        nlohmann::ordered_json document;
        document["directory"] = options.directory;
        document["target"] = bucket_source.location().display();
        document["dry_run"] = options.dry_run;
        document["previous_release"] =
            outcome.previous_release ? nlohmann::ordered_json(*outcome.previous_release) : nlohmann::ordered_json(nullptr);
        document["shards"] = step_json(outcome.shards, options.dry_run ? "to_upload" : "uploaded");
        if (links) {
            document["links"] = step_json(outcome.links, options.dry_run ? "to_copy" : "copied");
            document["links"].erase("bytes");
        } else {
            document["links"] = "skipped";
        }
        auto files = step_json(outcome.files, options.dry_run ? "to_upload" : "uploaded");
        files["paths"] = outcome.files_sent;
        files["headers_fixed"] = outcome.files.headers_fixed;
        document["files"] = std::move(files);
        document["requests"] = requests;
        print_json(document);
        return;
    }
    const char* upload = options.dry_run ? "to upload" : "uploaded";
    fmt::print("shards: {} {} ({} bytes), {} already there\n", outcome.shards.sent, upload, outcome.shards.bytes,
               outcome.shards.present);
    if (links) {
        fmt::print("links: {} {}, {} already there\n", outcome.links.sent, options.dry_run ? "to copy" : "copied",
                   outcome.links.present);
    } else {
        fmt::print("links: skipped\n");
    }
    fmt::print("files: {} {} ({} bytes){}, {} already there{}\n", outcome.files.sent, upload, outcome.files.bytes,
               outcome.files_sent.empty() ? "" : fmt::format(" [{}]", fmt::join(outcome.files_sent, ", ")),
               outcome.files.present,
               outcome.files.headers_fixed == 0
                   ? ""
                   : fmt::format(", {} with headers {}", outcome.files.headers_fixed,
                                 options.dry_run ? "to put right" : "put right"));
    fmt::print("publish{}: {} objects {} ({} bytes), {} {}, {}\n", options.dry_run ? " --dry-run" : "",
               outcome.shards.sent + outcome.files.sent, options.dry_run ? "would be uploaded" : "uploaded",
               outcome.shards.bytes + outcome.files.bytes, outcome.links.sent,
               options.dry_run ? "would be copied" : "copied", count_of(request_total, "request", "requests"));
}

}  // namespace

CdnResult<bool> run_publish(const PublishOptions& options) {
    PAK_TRY_ASSIGN(client::S3Settings settings, client::resolve_s3_settings(options.endpoint, client::process_environment()));
    auto release = read_release(options.directory);
    if (!release) return std::unexpected(std::move(release.error()).within("nothing sent: "));
    PAK_TRY_ASSIGN(const auto bucket, S3Source::open(options.target, std::move(settings)));
    Publisher publisher(options, std::move(*release), *bucket);
    PAK_TRY_ASSIGN(const Outcome outcome, publisher.run());
    print_report(options, outcome, *bucket, bucket->connection().request_counts());
    return true;
}

}  // namespace pak::cdn

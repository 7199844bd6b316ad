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
#include "manifest/layout.hpp"
#include "manifest/release_directory.hpp"
#include "progress.hpp"
#include "publish_history.hpp"
#include "report.hpp"
#include "write_queue.hpp"

namespace pak::cdn {
namespace {

using client::Bytes;
using client::ClientError;
using client::S3ListedObject;
using client::S3Source;
using Md5 = std::array<std::uint8_t, 16>;

constexpr std::string_view IMMUTABLE_CACHE = "public, max-age=31536000, immutable";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view BINARY_TYPE = "application/octet-stream";
// The release file and its signature are small; anything larger is not one.
constexpr std::uint64_t RELEASE_FILE_LIMIT = std::uint64_t{1} << 20;
constexpr std::array<std::string_view, 2> RELEASE_FILES = {client::RELEASE_FILE, client::RELEASE_SIGNATURE_FILE};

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
    // Named by digest (under releases/): cached for a year, never changed.
    bool immutable = false;
    // The object already holding the same bytes, copied server-side instead of sent again.
    std::string copy_from;
};

// Everything the release needs in the bucket.
struct Release {
    std::vector<ShardFile> shards;
    std::vector<client::S3Copy> links;  // each a copy of its shard
    std::vector<std::uint32_t> link_shards;  // the shard of each link, by its place in `shards`
    std::vector<MutableFile> files;     // catalogs, boot.tma, manifest.json, release files
    std::string boot_path;              // boot.tma, as the manifest names it
    client::Digest32 boot_sha256{};
    manifest::StoreLayout layout = manifest::StoreLayout::Fixed;
    // The root this publish switches: manifest.json, or a channel's root.
    // The fixed-name copies, links and top-level release files are the
    // default channel's: a channel's publish sends none of them.
    std::string root_path = std::string(client::MANIFEST_FILE);
    bool channel = false;
};

// What the bucket holds, by key relative to the prefix.
using Listing = client::S3Listing;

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
    std::vector<std::string> release_files_removed;  // stale ones of a signed bucket (or, in a dry run, to be)
};

std::string hex_of(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

// Link copies in flight beside the uploads, for each upload: a copy moves
// no byte through us, and a gateway takes longer to answer one than an
// upload of a small shard. Against one radosgw a first publish ended
// soonest with twice as many, of a half to four times.
constexpr unsigned COPIES_PER_UPLOAD = 2;

unsigned copy_transfers(unsigned jobs) { return std::min(jobs * COPIES_PER_UPLOAD, MAX_PUBLISH_JOBS); }

std::string mutable_cache(const PublishOptions& options) {
    return fmt::format("public, max-age={}", options.mutable_max_age);
}

MutableFile mutable_file(std::string path, Bytes bytes, std::string_view content_type) {
    client::Sha256 hasher;
    MutableFile file{std::move(path), std::move(bytes), {}, {}, content_type, false, {}};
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

std::expected<std::optional<Bytes>, client::ClientError> fetch_if_there(client::Source& source, const std::string& path,
                                                                       std::uint64_t size_limit) {
    auto bytes = source.fetch(path, size_limit);
    if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) return std::nullopt;
    if (!bytes) return std::unexpected(client::ClientError::fetch(path, bytes.error()));
    return std::move(*bytes);
}

// The immutable layout: the files read so far (the catalogs and the boot pack
// the manifest names) lie in the release directory; the signed release file
// and its signature join them, and the fixed-name copies that clients which
// hard-code boot.tma and manifest/<slug>.bin read are sent besides.
std::expected<void, client::ClientError> add_release_directory(client::Client& client, Release& release) {
    const std::size_t release_directory_files = release.files.size();
    for (std::size_t index = 0; index < release_directory_files; ++index) {
        release.files[index].immutable = true;
        if (release.channel) continue;
        std::optional<std::string> fixed = client::fixed_name_of(release.files[index].path);
        if (!fixed) continue;
        PAK_TRY_ASSIGN(std::optional<Bytes> bytes, fetch_if_there(client.source(), *fixed, release.files[index].bytes.size()));
        if (bytes) release.files.push_back(mutable_file(std::move(*fixed), std::move(*bytes), BINARY_TYPE));
    }
    if (const auto& pointer = client.manifest().release) {
        PAK_TRY_ASSIGN(Bytes text, fetch_file(client.source(), pointer->url, RELEASE_FILE_LIMIT));
        if (text.size() != pointer->size || client::Sha256().digest(text) != pointer->sha256) {
            return release_error(client::ClientError::Kind::Mismatch, pointer->url,
                                 "not the release file manifest.json names; nothing sent");
        }
        const std::string signature_path = manifest::signature_path(pointer->url);
        PAK_TRY_ASSIGN(Bytes signature, fetch_file(client.source(), signature_path, RELEASE_FILE_LIMIT));
        release.files.push_back(mutable_file(pointer->url, std::move(text), JSON_TYPE));
        release.files.push_back(mutable_file(signature_path, std::move(signature), BINARY_TYPE));
        release.files[release.files.size() - 2].immutable = true;
        release.files.back().immutable = true;
    }
    return {};
}

// A fixed-name file with the bytes of a file of the release directory is a
// server-side copy of it: no byte goes twice.
void copy_what_is_there(Release& release) {
    std::unordered_map<std::string, std::string> immutable_by_digest;
    for (const MutableFile& file : release.files) {
        if (file.immutable) immutable_by_digest.emplace(file.sha256_hex, file.path);
    }
    for (MutableFile& file : release.files) {
        const auto found = immutable_by_digest.find(file.sha256_hex);
        if (!file.immutable && found != immutable_by_digest.end()) file.copy_from = found->second;
    }
}

// Reads the bake's root (manifest.json or the channel's), catalogs and boot
// pack, checking each, and lists the shards and links they name.
std::expected<Release, client::ClientError> read_release(const std::string& directory, const std::string& channel) {
    using Kind = client::ClientError::Kind;
    Release release;
    release.root_path = manifest::channel_root_path(channel);
    release.channel = !channel.empty();
    PAK_TRY_ASSIGN(auto opened, client::DirectorySource::open(directory));
    PAK_TRY_ASSIGN(Bytes manifest_bytes, fetch_file(*opened, release.root_path, client::MANIFEST_SIZE_LIMIT));
    PAK_TRY_ASSIGN(client::Client client, client::Client::from_manifest_text(std::move(opened), manifest_bytes));
    const client::ManifestDocument& document = client.manifest();
    if (release.channel && client::layout_of(document) != manifest::StoreLayout::Immutable) {
        return release_error(Kind::Refused, release.root_path, "a channel's root must name a release directory");
    }

    std::unordered_map<std::string, std::size_t> shard_index;
    // The shard's place in the release, found or added.
    auto add_shard = [&](std::string path, client::EntryLocation location) -> std::expected<std::size_t, client::ClientError> {
        if (!client::is_safe_relative_path(path)) return release_error(Kind::Refused, path, "not a plain relative path");
        const auto [found, fresh] = shard_index.emplace(path, release.shards.size());
        if (fresh) {
            release.shards.push_back({std::move(path), std::move(location)});
        } else if (release.shards[found->second].expected.size != location.size) {
            return release_error(Kind::Mismatch, path, "entries of one shard disagree on its size");
        }
        return found->second;
    };

    // Schema 1 names its shards in the manifest, schema 2 in its catalogs,
    // whose bytes are sent as they are decoded here.
    const bool links = client.has_convention_links() && !release.channel;
    PAK_TRY(client.walk_entries({
        [&](std::string shard, const client::EntryLocation& location) -> std::expected<void, client::ClientError> {
            std::string link = links ? client::convention_link_path(location.key.label, location.key.file_id) : std::string();
            std::string target = links ? shard : std::string();
            PAK_TRY_ASSIGN(const std::size_t index, add_shard(std::move(shard), location));
            if (links) {
                release.links.push_back({std::move(link), std::move(target), "", ""});
                release.link_shards.push_back(static_cast<std::uint32_t>(index));
            }
            return {};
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
    release.layout = client::layout_of(document);
    release.files.push_back(mutable_file(boot.url, std::move(boot_bytes), BINARY_TYPE));
    if (release.layout == manifest::StoreLayout::Immutable) PAK_TRY(add_release_directory(client, release));
    release.files.push_back(mutable_file(release.root_path, std::move(manifest_bytes), JSON_TYPE));

    // A signed bake has its release file and signature at the root; they go last.
    for (const std::string_view name : RELEASE_FILES) {
        if (release.channel) break;
        PAK_TRY_ASSIGN(std::optional<Bytes> bytes, fetch_if_there(client.source(), std::string(name), RELEASE_FILE_LIMIT));
        if (!bytes) continue;
        release.files.push_back(
            mutable_file(std::string(name), std::move(*bytes), name.ends_with(".json") ? JSON_TYPE : BINARY_TYPE));
    }
    if (release.layout == manifest::StoreLayout::Immutable) copy_what_is_there(release);
    return release;
}

// Keys of the release per range of a listing in ranges: ten pages, so that
// the rounds of a ranged listing are few and each is many pages wide.
constexpr std::size_t KEYS_PER_LISTED_RANGE = 10'000;
constexpr std::size_t MOST_LISTED_RANGES = 256;
// Keys sampled per range to place its boundaries.
constexpr std::size_t SAMPLES_PER_RANGE = 16;

// Keys of the release that cut the listing into ranges of about
// KEYS_PER_LISTED_RANGE keys each; none for a release of one range.
std::vector<std::string> listing_boundaries(const Release& release) {
    const std::size_t keys = release.shards.size() + release.links.size();
    const std::size_t ranges = std::min(keys / KEYS_PER_LISTED_RANGE, MOST_LISTED_RANGES);
    if (ranges < 2) return {};
    const auto key_at = [&release](std::size_t index) -> const std::string& {
        return index < release.shards.size() ? release.shards[index].path
                                             : release.links[index - release.shards.size()].key;
    };
    const std::size_t samples = ranges * SAMPLES_PER_RANGE;
    std::vector<std::string> sampled;
    sampled.reserve(samples);
    for (std::size_t sample = 0; sample < samples; ++sample) sampled.push_back(key_at(sample * keys / samples));
    std::ranges::sort(sampled);
    std::vector<std::string> boundaries;
    for (std::size_t range = 1; range < ranges; ++range) boundaries.push_back(sampled[range * SAMPLES_PER_RANGE]);
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    return boundaries;
}

class Publisher {
public:
    Publisher(const PublishOptions& options, Release release, S3Source& bucket)
        : options_(options),
          release_(std::move(release)),
          bucket_(bucket),
          progress_("publish"),
          shard_md5_(release_.shards.size()) {}

    // The order a disk's release switch has, for a bucket that has no
    // renames: everything the new manifest refers to first; links that do
    // not exist yet (no catalog a client holds names them); then the files
    // that change under their names, so that a client which checks boot.tma
    // against its manifest sees a pair that disagrees until the release is
    // whole; last, the links whose content changes.
    std::expected<Outcome, ClientError> run() {
        PAK_TRY(read_previous());
        PAK_TRY_ASSIGN(listing_, read_listing());
        PAK_TRY_ASSIGN(const std::vector<std::size_t> order, file_order());
        const bool links = options_.links == LinkMode::Copy;
        if (auto sent = send_shards_and_new_links(links); !sent) return untouched(std::move(sent.error()));
        PAK_TRY(send_files(order));
        if (links) PAK_TRY(copy_changed_links());
        PAK_TRY(remove_stale_release_files());
        progress_.clear();
        return std::move(outcome_);
    }

private:
    // A failure before the root was sent leaves the bucket's release as it was, and says so.
    std::unexpected<ClientError> untouched(ClientError error) const {
        error.message += fmt::format("; {} not touched", release_.root_path);
        return std::unexpected(std::move(error));
    }

    // A release large enough to fill many pages is listed in ranges at once,
    // each about as large as the others in keys the release has; a bucket
    // holding other releases too has their keys spread over the same ranges.
    std::expected<Listing, ClientError> read_listing() {
        const std::vector<std::string> boundaries = listing_boundaries(release_);
        if (boundaries.empty()) return bucket_.list("");
        return bucket_.list_in_ranges(boundaries, options_.jobs);
    }

    // A file of the bucket that could not be read, named by its s3:// URL.
    ClientError bucket_error(std::string_view path, const client::FetchError& error) const {
        return ClientError::fetch(bucket_.location().display() + std::string(path), error);
    }

    // The bucket's current release, when it has one: only its date is
    // reported; what is there is learned from the listing.
    std::expected<void, ClientError> read_previous() {
        auto bytes = bucket_.fetch(release_.root_path, client::MANIFEST_SIZE_LIMIT);
        if (!bytes) {
            if (bytes.error().kind == client::FetchError::Kind::Missing) return {};
            return std::unexpected(bucket_error(release_.root_path, bytes.error()));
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
        const auto object = listed(previous_boot_->url);
        if (!object) return false;
        if (object->size != previous_boot_->size) return true;
        // A boot pack is a few megabytes; one larger than this is not read back.
        constexpr std::uint64_t LARGEST_COMPARED = std::uint64_t{1} << 30;
        if (object->size > LARGEST_COMPARED) return false;
        const MutableFile* boot = find_file(previous_boot_->url);
        // The same bytes as this release's boot pack, which that manifest describes too.
        if (boot != nullptr && object->etag() == boot->md5_hex &&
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
        if (release_.layout == manifest::StoreLayout::Immutable) return immutable_order();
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

    // The immutable layout: the release directory's files first, named by
    // digest and so read by no client before the new manifest.json names
    // them; then the fixed-name copies; manifest.json last, the one object
    // whose change switches the release.
    std::vector<std::size_t> immutable_order() const {
        std::vector<std::size_t> release_directory, fixed_names, root;
        for (std::size_t index = 0; index < release_.files.size(); ++index) {
            const MutableFile& file = release_.files[index];
            if (file.immutable) {
                release_directory.push_back(index);
            } else if (file.path == release_.root_path) {
                root.push_back(index);
            } else {
                fixed_names.push_back(index);
            }
        }
        std::vector<std::size_t> order = std::move(release_directory);
        order.insert(order.end(), fixed_names.begin(), fixed_names.end());
        order.insert(order.end(), root.begin(), root.end());
        return order;
    }

    std::optional<S3ListedObject> listed(std::string_view key) const { return listing_.find(key); }

    // Shards are named by their bytes: one of the right size under its name
    // is the right one, unless a repair compares its ETag with the MD5 of
    // the bake's bytes. The shards the bucket lacks, their places in the release.
    std::expected<std::vector<std::uint32_t>, ClientError> shards_to_send(client::DirectorySource& local) {
        std::vector<std::uint32_t> missing;
        for (std::size_t index = 0; index < release_.shards.size(); ++index) {
            const ShardFile& shard = release_.shards[index];
            const auto object = listed(shard.path);
            bool kept = object.has_value() && object->size == shard.expected.size;
            if (kept && options_.repair) {
                PAK_TRY_ASSIGN(kept, holds_bake_bytes(local, shard, *object));
            }
            if (kept) {
                shard_md5_[index] = object->md5;
                ++outcome_.shards.present;
            } else {
                missing.push_back(static_cast<std::uint32_t>(index));
                outcome_.shards.bytes += shard.expected.size;
            }
        }
        outcome_.shards.sent = missing.size();
        return missing;
    }

    // The links to copy, by their places in the release: `changed`, those
    // that are there with other content (a link is right when an object is
    // there with its shard's ETag, the MD5 of the same bytes), else those
    // that are missing.
    std::vector<std::uint32_t> links_to_copy(bool changed) {
        std::vector<std::uint32_t> copies;
        for (std::size_t index = 0; index < release_.links.size(); ++index) {
            const auto object = listed(release_.links[index].key);
            if ((object.has_value()) != changed) continue;
            const std::optional<Md5>& shard_md5 = shard_md5_[release_.link_shards[index]];
            if (object.has_value() && shard_md5 && object->md5 && *object->md5 == *shard_md5) {
                ++outcome_.links.present;
                continue;
            }
            copies.push_back(static_cast<std::uint32_t>(index));
        }
        outcome_.links.sent += copies.size();
        return copies;
    }

    client::S3Copy link_copy(std::uint32_t link) const {
        return {release_.links[link].key, release_.links[link].from_key, std::string(BINARY_TYPE), mutable_cache(options_)};
    }

    // The upload of a shard, read and checked against its name.
    static std::expected<client::S3Upload, ClientError> shard_upload(client::DirectorySource& local,
                                                                     const ShardFile& shard, client::Sha256& hasher) {
        auto bytes = local.fetch(shard.path, shard.expected.size);
        if (!bytes) return std::unexpected(ClientError::fetch(shard.path, bytes.error()));
        const client::Digest32 digest = hasher.digest(*bytes);
        if (bytes->size() != shard.expected.size ||
            (shard.expected.sha256 ? digest != *shard.expected.sha256 : client::first_16(digest) != shard.expected.digest16)) {
            return std::unexpected(
                ClientError::at(ClientError::Kind::Mismatch, shard.path, "its bytes do not match its name and size; not sent"));
        }
        return client::S3Upload{shard.path, std::move(*bytes), std::string(BINARY_TYPE), std::string(IMMUTABLE_CACHE),
                                client::to_hex(digest)};
    }

    // The uploads of the `missing` shards and the `copies` of links, each
    // copy waiting for the upload of its shard when the bucket lacks it.
    WriteQueue write_queue(const std::vector<std::uint32_t>& missing, const std::vector<std::uint32_t>& copies) const {
        std::vector<std::uint32_t> upload_of_shard(release_.shards.size(), WriteQueue::SHARD_STORED);
        for (std::size_t upload = 0; upload < missing.size(); ++upload) {
            upload_of_shard[missing[upload]] = static_cast<std::uint32_t>(upload);
        }
        std::vector<std::uint32_t> copy_waits_for(copies.size());
        for (std::size_t copy = 0; copy < copies.size(); ++copy) {
            copy_waits_for[copy] = upload_of_shard[release_.link_shards[copies[copy]]];
        }
        return WriteQueue(missing.size(), copy_waits_for, options_.jobs, copy_transfers(options_.jobs));
    }

    // The shards the bucket lacks and, beside them, the links it lacks
    // (with `links`), each link copied once its shard is stored: a copy
    // moves no byte through us, so copies get transfers of their own.
    std::expected<void, ClientError> send_shards_and_new_links(bool links) {
        PAK_TRY_ASSIGN(const auto local, client::DirectorySource::open(options_.directory));
        PAK_TRY_ASSIGN(const std::vector<std::uint32_t> missing, shards_to_send(*local));
        const std::vector<std::uint32_t> copies = links ? links_to_copy(false) : std::vector<std::uint32_t>();
        if (options_.dry_run || (missing.empty() && copies.empty())) return {};
        sent_before_root_ = true;
        WriteQueue queue = write_queue(missing, copies);
        progress_.start(copies.empty() ? "shards" : "shards and links", queue.total());
        std::optional<ClientError> failure;
        client::Sha256 hasher;
        // The writes in flight, by their place in the batch.
        std::unordered_map<std::size_t, WriteQueue::Write> in_flight;
        bucket_.write_many(
            queue.total(), options_.jobs + copy_transfers(options_.jobs), [&] { return queue.ready(); },
            [&](std::size_t index) -> std::expected<client::S3Write, ClientError> {
                const WriteQueue::Write write = queue.take();
                in_flight[index] = write;
                switch (write.kind) {
                    case WriteQueue::Write::Kind::Upload:
                        return shard_upload(*local, release_.shards[missing[write.index]], hasher);
                    case WriteQueue::Write::Kind::Copy: return link_copy(copies[write.index]);
                    case WriteQueue::Write::Kind::Nothing: break;
                }
                return std::unexpected(ClientError::of(ClientError::Kind::Refused, "no write is left to send"));
            },
            [&](std::size_t index, std::uint64_t bytes, client::S3WriteResult&& result) {
                const auto found = in_flight.find(index);
                const WriteQueue::Write write = found == in_flight.end() ? WriteQueue::Write{} : found->second;
                if (found != in_flight.end()) in_flight.erase(found);
                queue.finished(write, result.has_value());
                progress_.advance(1, bytes);
                if (!result) {
                    if (!failure) failure = write_failure(write, copies, std::move(result.error()));
                    return false;
                }
                Md5 md5{};
                if (write.kind == WriteQueue::Write::Kind::Upload && hex_decode(*result, md5, HexCase::Either)) {
                    shard_md5_[missing[write.index]] = md5;
                }
                return true;
            });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    ClientError write_failure(const WriteQueue::Write& write, const std::vector<std::uint32_t>& copies,
                              ClientError error) const {
        if (write.kind != WriteQueue::Write::Kind::Copy) return std::move(error).within("uploading ");
        return std::move(error).within(fmt::format("copying {} to ", release_.links[copies[write.index]].from_key));
    }

    // Whether the bucket's object of a shard is the bake's file: its ETag is
    // the MD5 of a single-part object's bytes.
    static std::expected<bool, ClientError> holds_bake_bytes(client::DirectorySource& local, const ShardFile& shard,
                                                             const S3ListedObject& object) {
        auto bytes = local.fetch(shard.path, shard.expected.size);
        if (!bytes) return std::unexpected(ClientError::fetch(shard.path, bytes.error()));
        return object.md5 == client::md5_of(*bytes);
    }

    // The links whose content changes, once the root names their new shards.
    std::expected<void, ClientError> copy_changed_links() {
        const std::vector<std::uint32_t> links = links_to_copy(true);
        if (options_.dry_run || links.empty()) return {};
        std::vector<client::S3Copy> copies;
        copies.reserve(links.size());
        for (const std::uint32_t link : links) copies.push_back(link_copy(link));
        sent_before_root_ = true;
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
        const std::string short_cache = mutable_cache(options_);
        const std::string immutable_cache(IMMUTABLE_CACHE);
        progress_.start("files", release_.files.size());
        bool manifest_touched = false;
        for (const std::size_t index : order) {
            MutableFile& file = release_.files[index];
            const bool root = file.path == release_.root_path;
            if (root) {
                if (auto held = confirm_arrivals(); !held) return untouched(std::move(held.error()));
            }
            manifest_touched = manifest_touched || root;
            auto sent = send_file(file, file.immutable ? immutable_cache : short_cache);
            progress_.advance(1, file.bytes.size());
            // A failed manifest.json upload leaves the previous one (a PUT replaces an object whole).
            if (!sent) {
                if (manifest_touched && !root) return std::unexpected(std::move(sent.error()));
                return untouched(std::move(sent.error()));
            }
        }
        return {};
    }

    std::expected<void, ClientError> send_file(MutableFile& file, const std::string& cache) {
        const auto object = listed(file.path);
        if (object.has_value() && object->size == file.bytes.size() && object->etag() == file.md5_hex) {
            ++outcome_.files.present;
            return fix_headers(file, cache);
        }
        ++outcome_.files.sent;
        outcome_.files_sent.push_back(file.path);
        // A server-side copy sends no byte, and a dry run counts it so too.
        if (file.copy_from.empty()) file.copy_from = object_with_bytes_of(file);
        if (options_.dry_run) {
            if (file.copy_from.empty()) outcome_.files.bytes += file.bytes.size();
            return {};
        }
        sent_before_root_ = true;
        if (!file.copy_from.empty()) return copy_file(file, cache);
        outcome_.files.bytes += file.bytes.size();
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

    // An object of the bucket with the same bytes as `file` (its size and
    // MD5), for a file of a new release directory that an earlier release
    // already sent under another name (an unchanged boot pack); "" when none.
    std::string object_with_bytes_of(const MutableFile& file) const {
        if (!file.immutable) return "";
        for (std::size_t index = 0; index < listing_.size(); ++index) {
            const S3ListedObject object = listing_.at(index);
            if (object.size == file.bytes.size() && object.etag() == file.md5_hex && object.key != file.path) {
                return std::string(object.key);
            }
        }
        return "";
    }

    // A fixed-name copy of a file of the release directory, which arrived
    // before it, or a file of the release directory whose bytes the bucket holds already.
    std::expected<void, ClientError> copy_file(const MutableFile& file, const std::string& cache) {
        const client::S3Copy copy{file.path, file.copy_from, std::string(file.content_type), cache};
        std::optional<ClientError> failure;
        bucket_.copy_many(std::span(&copy, 1), 1, [&](std::size_t, client::S3WriteResult&& result) {
            if (!result) failure = std::move(result.error()).within(fmt::format("copying {} to ", file.copy_from));
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // A server may acknowledge a write it does not keep: before the root goes
    // up, one listing shows that everything it refers to arrived.
    std::expected<void, ClientError> confirm_arrivals() {
        if (options_.dry_run || !sent_before_root_) return {};
        PAK_TRY_ASSIGN(const Listing now, read_listing());
        std::vector<std::string> absent;
        const auto expect = [&](const std::string& key, std::uint64_t size) {
            const auto found = now.find(key);
            if (!found || found->size != size) absent.push_back(key);
        };
        for (const ShardFile& shard : release_.shards) expect(shard.path, shard.expected.size);
        if (options_.links == LinkMode::Copy) {
            for (const client::S3Copy& link : release_.links) {
                // A link whose content changes is copied after the root; the old one is there meanwhile.
                if (listing_.contains(link.key) || now.contains(link.key)) continue;
                absent.push_back(link.key);
            }
        }
        for (const std::string& path : outcome_.files_sent) {
            if (path == release_.root_path) break;
            if (const MutableFile* file = find_file(path)) expect(path, file->bytes.size());
        }
        if (absent.empty()) return {};
        return release_error(ClientError::Kind::Mismatch, absent.front(),
                             fmt::format("the bucket acknowledged it but does not hold it{}",
                                         absent.size() == 1 ? std::string()
                                                            : fmt::format(" ({} more are missing too)", absent.size() - 1)));
    }

    // An unsigned bake leaves no release files: those of an earlier signed
    // one would no longer match, so they go once the root is up, as a bake
    // removes them on disk.
    std::expected<void, ClientError> remove_stale_release_files() {
        if (release_.channel) return {};
        if (std::ranges::any_of(release_.files, [](const MutableFile& file) { return file.path == client::RELEASE_FILE; })) {
            return {};
        }
        std::vector<std::string> stale;
        for (const std::string_view name : RELEASE_FILES) {
            if (listed(name)) stale.emplace_back(name);
        }
        outcome_.release_files_removed = stale;
        if (options_.dry_run || stale.empty()) return {};
        PAK_TRY_ASSIGN(const auto refused, bucket_.remove(stale));
        if (!refused.empty()) {
            return release_error(ClientError::Kind::Refused, refused.front().first,
                                 fmt::format("stale release file not removed: {}", refused.front().second));
        }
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
    // The MD5 (ETag) of every shard in the bucket, by its place in the release.
    std::vector<std::optional<Md5>> shard_md5_;
    std::optional<client::BootPackRecord> previous_boot_;  // as the bucket's manifest.json describes it
    bool sent_before_root_ = false;  // something went up that manifest.json will refer to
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
        document[options.dry_run ? "release_files_to_remove" : "release_files_removed"] = outcome.release_files_removed;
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
    if (!outcome.release_files_removed.empty()) {
        fmt::print("release files: {} {}, for the bake is unsigned [{}]\n", outcome.release_files_removed.size(),
                   options.dry_run ? "to remove" : "removed", fmt::join(outcome.release_files_removed, ", "));
    }
    fmt::print("publish{}: {} objects {} ({} bytes), {} {}, {}\n", options.dry_run ? " --dry-run" : "",
               outcome.shards.sent + outcome.files.sent, options.dry_run ? "would be uploaded" : "uploaded",
               outcome.shards.bytes + outcome.files.bytes, outcome.links.sent,
               options.dry_run ? "would be copied" : "copied", count_of(request_total, "request", "requests"));
}

}  // namespace

CdnResult<bool> run_publish(const PublishOptions& options) {
    PAK_TRY_ASSIGN(client::S3Settings settings, client::resolve_s3_settings(options.endpoint, client::process_environment()));
    auto release = read_release(options.directory, options.channel);
    if (!release) return std::unexpected(std::move(release.error()).within("nothing sent: "));
    client::S3Limits limits = client::S3Limits::of(options.limits);
    limits.max_parallel = MAX_PUBLISH_JOBS + copy_transfers(MAX_PUBLISH_JOBS);
    PAK_TRY_ASSIGN(const auto bucket, S3Source::open(options.target, std::move(settings), limits));
    PAK_TRY_ASSIGN(const HistoryPublisher history, HistoryPublisher::prepare(options.directory, *bucket, options.channel));
    // The history's entries are named once and never change: cached as the release directory is.
    if (!options.dry_run) {
        if (auto copied = history.send_copied(*bucket, IMMUTABLE_CACHE); !copied) {
            return std::unexpected(
                std::move(copied.error()).within(fmt::format("{} not touched: ", manifest::channel_root_path(options.channel))));
        }
    }
    Publisher publisher(options, std::move(*release), *bucket);
    PAK_TRY_ASSIGN(const Outcome outcome, publisher.run());
    if (!options.dry_run) PAK_TRY(history.send_publish_entry(*bucket, IMMUTABLE_CACHE));
    print_report(options, outcome, *bucket, bucket->connection().request_counts());
    return true;
}

}  // namespace pak::cdn

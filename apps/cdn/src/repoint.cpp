#include "repoint.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "client/channel_root.hpp"
#include "client/directory_source.hpp"
#include "client/history.hpp"
#include "client/release.hpp"
#include "client/release_writer.hpp"
#include "client/s3_settings.hpp"
#include "client/store_layout.hpp"
#include "common/file_io.hpp"
#include "common/utc_stamp.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "manifest/history.hpp"
#include "manifest/layout.hpp"
#include "manifest/release_directory.hpp"
#include "signing/key_file.hpp"
#include "rollback_bucket.hpp"

namespace pak::cdn {
namespace {

// How many missing files a refusal names before it counts the rest.
constexpr std::size_t NAMED_MISSING_FILES = 5;

// What a repointing command is given and holds while it works.
struct OpenStore {
    UniqueFd lock;
    std::unique_ptr<client::DirectorySource> directory;
    std::optional<signing::SecretKey> key;
    std::int64_t signed_at = 0;
};

// The signing time and the key, when one is given: asked for before any lock is taken.
CdnResult<OpenStore> load_key(const RepointOptions& options) {
    OpenStore store;
    auto signed_at = client::signing_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!signed_at) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Setting, signed_at.error()));
    store.signed_at = *signed_at;
    // The password is asked for before the lock is taken: a bake need not wait for a person.
    if (!options.key.empty()) {
        std::optional<std::filesystem::path> password_file;
        if (!options.password_file.empty()) password_file = options.password_file;
        auto key = signing::load_secret_key(options.key, password_file, "--sign-password-file");
        if (!key) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Setting, key.error()));
        store.key = std::move(*key);
    }
    return store;
}

CdnResult<OpenStore> open_store(const RepointOptions& options, std::string_view command) {
    if (client::is_url(options.directory) || client::is_s3_url(options.directory)) {
        return refused(fmt::format("{} works on a directory, not on a URL", command));
    }
    PAK_TRY_ASSIGN(OpenStore store, load_key(options));
    auto lock = lock_directory(options.directory);
    if (!lock) {
        if (lock.error().is_os(EWOULDBLOCK)) {
            return refused(fmt::format("output dir {} is in use by another bake, prune, sign or {}",
                                       quote_path(options.directory), command));
        }
        return refused(fmt::format("cannot lock {}: {}", quote_path(options.directory), lock.error().display()));
    }
    store.lock = std::move(*lock);
    PAK_TRY_ASSIGN(store.directory, client::DirectorySource::open(options.directory));
    return store;
}

// The root of every channel the store has: the default one, then those under channels/.
CdnResult<std::vector<client::ChannelRoot>> all_roots(client::DirectorySource& directory) {
    std::vector<client::ChannelRoot> roots;
    PAK_TRY_ASSIGN(const std::vector<client::TreeEntry> tree, directory.walk(manifest::CHANNELS_DIRECTORY));
    std::vector<std::string> channels = {""};
    for (const client::TreeEntry& entry : tree) {
        if (entry.kind != client::TreeEntry::Kind::File) continue;
        if (client::classify_store_path(entry.path) != client::StorePath::ChannelRoot) continue;
        const std::string_view inside = std::string_view(entry.path).substr(manifest::CHANNELS_DIRECTORY.size() + 1);
        channels.emplace_back(inside.substr(0, inside.find('/')));
    }
    for (const std::string& channel : channels) {
        // A channel whose root is not of the immutable layout names no release to keep.
        auto root = client::read_channel_root(directory, channel);
        if (root && *root) roots.push_back(std::move(**root));
    }
    return roots;
}

// A store whose roots name signed releases, or that has signed one, stays signed.
CdnResult<void> refuse_unsigned_switch(client::DirectorySource& directory, const std::optional<client::ChannelRoot>& root,
                                       const OpenStore& store, std::string_view command) {
    if (store.key) return {};
    const bool signed_root = root && root->document.release;
    const auto record = directory.fetch(client::SIGNED_SEQUENCE_FILE, 0);
    const bool has_signed = record || record.error().kind != client::FetchError::Kind::Missing;
    if (!signed_root && !has_signed) return {};
    return refused(fmt::format("{} is a signed store: {} needs its secret key (--sign-key KEY), so that clients "
                               "accept the new root",
                               directory.name(), command));
}

CdnResult<client::ReleaseNeeds> refuse_missing(client::DirectorySource& directory, std::string_view root_text,
                                               std::string_view id) {
    PAK_TRY_ASSIGN(client::ReleaseNeeds needs, client::release_needs(directory, root_text));
    const std::vector<std::string>& missing = needs.missing;
    if (missing.empty()) return needs;
    std::string named;
    for (std::size_t index = 0; index < missing.size() && index < NAMED_MISSING_FILES; ++index) {
        named += (index == 0 ? "" : ", ") + missing[index];
    }
    if (missing.size() > NAMED_MISSING_FILES) named += fmt::format(" and {} more", missing.size() - NAMED_MISSING_FILES);
    return refused(fmt::format("release {} cannot be served again: {} of its files are gone (pruned): {}", id,
                               missing.size(), named));
}

std::string signed_text(const client::SwitchedRoot& switched, const OpenStore& store) {
    if (!switched.signed_release) return "unsigned";
    return fmt::format("release {} signed by key {}, expires {}", switched.signed_release->sequence,
                       signing::key_id_text(store.key->key_id()), switched.signed_release->expires);
}

// After the switch: the history says which release the channel serves now, and why.
CdnResult<void> record_history(const OpenStore& store, manifest::HistoryAction action, std::string_view channel,
                               std::string_view id, const client::ReleaseNeeds& needs,
                               const client::SwitchedRoot& switched) {
    manifest::HistoryEntry entry;
    entry.channel = std::string(channel);
    entry.release = std::string(id);
    if (switched.signed_release) entry.sequence = switched.signed_release->sequence;
    entry.time = pak::utc_stamp(client::seconds_now());
    entry.entries = needs.entries;
    entry.bytes = needs.bytes;
    entry.action = action;
    auto appended = client::append_history_entry(store.lock.get(), std::move(entry));
    if (!appended) {
        return std::unexpected(client::ClientError::at(client::ClientError::Kind::Io, std::string(manifest::HISTORY_DIRECTORY),
                                                       "the root switched, but its history entry was not written: " +
                                                           appended.error().display()));
    }
    return {};
}

// Checks `root_text` names only files that are there, then makes it `channel`'s root.
CdnResult<bool> repoint(OpenStore& store, const RepointOptions& options, manifest::HistoryAction action,
                        std::string_view channel, std::string_view root_text, std::string_view id,
                        std::string_view what) {
    const std::string_view command = manifest::history_action_name(action);
    PAK_TRY_ASSIGN(const client::ReleaseNeeds needs, refuse_missing(*store.directory, root_text, id));
    const std::string_view name = client::channel_display_name(channel);
    if (options.dry_run) {
        fmt::print("{}: would point channel {} ({}) at release {}{}; nothing changed (dry run)\n", command, name,
                   manifest::channel_root_path(channel), id, what);
        return true;
    }
    const client::ReleaseTiming timing{store.signed_at, options.expires_in_days};
    auto switched = client::switch_channel_root(*store.directory, channel, root_text,
                                                store.key ? &*store.key : nullptr, timing);
    if (!switched) return std::unexpected(std::move(switched.error()).within("nothing switched: "));
    fmt::print("{}: channel {} ({}) serves release {}{}; {}\n", command, name, switched->path, id, what,
               signed_text(*switched, store));
    PAK_TRY(record_history(store, action, channel, id, needs, *switched));
    return true;
}

}  // namespace

CdnResult<bool> run_rollback(const RollbackOptions& options) {
    if (client::is_s3_url(options.store.directory)) {
        PAK_TRY_ASSIGN(OpenStore keyed, load_key(options.store));
        return run_bucket_rollback(options, keyed.key, keyed.signed_at);
    }
    PAK_TRY_ASSIGN(OpenStore store, open_store(options.store, "rollback"));
    client::DirectorySource& directory = *store.directory;
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> current, client::read_channel_root(directory, options.channel));
    if (!current) {
        return refused(fmt::format("channel {} has no root ({}) to roll back", client::channel_display_name(options.channel),
                                   manifest::channel_root_path(options.channel)));
    }
    PAK_TRY(refuse_unsigned_switch(directory, current, store, "rollback"));
    PAK_TRY_ASSIGN(const std::string id, client::find_release_directory(directory, options.release));
    if (id == current->release_id && !store.key) {
        fmt::print("rollback: channel {} serves release {} already; nothing changed\n",
                   client::channel_display_name(options.channel), id);
        return true;
    }
    PAK_TRY_ASSIGN(const std::vector<client::ChannelRoot> roots, all_roots(directory));
    PAK_TRY_ASSIGN(const std::vector<client::TreeEntry> tree, directory.walk(manifest::release_directory_path(id)));
    std::vector<std::string> release_files;
    for (const client::TreeEntry& entry : tree) {
        if (entry.kind == client::TreeEntry::Kind::File) release_files.push_back(entry.path);
    }
    PAK_TRY_ASSIGN(const std::string root_text, client::root_of_release(directory, id, roots, release_files));
    return repoint(store, options.store, manifest::HistoryAction::Rollback, options.channel, root_text, id,
                   fmt::format(" again, in place of {}", current->release_id));
}

CdnResult<bool> run_promote(const PromoteOptions& options) {
    if (client::is_s3_url(options.store.directory)) {
        PAK_TRY_ASSIGN(OpenStore keyed, load_key(options.store));
        return run_bucket_promote(options, keyed.key, keyed.signed_at);
    }
    PAK_TRY_ASSIGN(OpenStore store, open_store(options.store, "promote"));
    client::DirectorySource& directory = *store.directory;
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> from, client::read_channel_root(directory, options.from));
    if (!from) {
        return refused(fmt::format("channel {} has no root ({}) to promote", client::channel_display_name(options.from),
                                   manifest::channel_root_path(options.from)));
    }
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> to, client::read_channel_root(directory, options.to));
    PAK_TRY(refuse_unsigned_switch(directory, from, store, "promote"));
    PAK_TRY(refuse_unsigned_switch(directory, to, store, "promote"));
    auto root_text = manifest::with_release_pointer(from->text, std::nullopt);
    if (!root_text) return refused(fmt::format("{}: {}", manifest::channel_root_path(options.from), root_text.error()));
    const std::string what = fmt::format(" of channel {}{}", client::channel_display_name(options.from),
                                         to ? fmt::format(", in place of {}", to->release_id) : std::string());
    return repoint(store, options.store, manifest::HistoryAction::Promote, options.to, *root_text, from->release_id, what);
}

}  // namespace pak::cdn

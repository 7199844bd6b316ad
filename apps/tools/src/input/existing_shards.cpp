#include "input/existing_shards.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "run/output_layout.hpp"
#include "run/threads.hpp"

namespace pak::tools {

std::unique_ptr<ExistingShards> ExistingShards::open(const OutputDirectory& output, std::uint32_t schema) {
    auto shards = output.shards();
    if (!shards) return nullptr;
    return std::unique_ptr<ExistingShards>(new ExistingShards(*shards, output.layout().root(), schema));
}

int ExistingShards::prefix_directory(std::string_view prefix_name, std::uint8_t first_byte) {
    Prefix& prefix = prefixes_[first_byte];
    std::call_once(prefix.opened, [&] {
        if (auto opened = open_directory_beneath(shards_, prefix_name)) prefix.fd = std::move(*opened);
    });
    return prefix.fd.valid() ? prefix.fd.get() : -1;
}

int ExistingShards::locate(const manifest::Digest32& digest, std::string& name) {
    // Named as the shard steps name them.
    if (schema_ == 1) {
        name.resize(manifest::SHARD_NAME_V1_LENGTH);
        manifest::shard_file_name(digest, std::span<char, manifest::SHARD_NAME_V1_LENGTH>(name.data(), name.size()));
        return shards_;
    }
    const manifest::Digest16 half = manifest::shard_digest(digest);
    name.resize(manifest::SHARD_NAME_V2_LENGTH);
    manifest::shard_file_name(half, std::span<char, manifest::SHARD_NAME_V2_LENGTH>(name.data(), name.size()));
    return prefix_directory(manifest::shard_prefix_name(half), digest[0]);
}

std::string ExistingShards::shard_path(const manifest::Digest32& digest) const {
    return schema_ == 1 ? manifest::shard_path(digest) : manifest::shard_path(manifest::shard_digest(digest));
}

ToolResult<std::vector<std::uint8_t>> ExistingShards::read_back(const EntryBytes& entry) {
    const manifest::Digest32* digest = entry.digest();
    std::string name;
    const int directory = digest != nullptr ? locate(*digest, name) : -1;
    const std::filesystem::path path = digest != nullptr ? root_ / shard_path(*digest) : root_ / SHARDS_DIRECTORY;
    auto failure = [&](const IoError& error) {
        return std::unexpected(ToolError::io("re-read shard file", path, error));
    };
    if (directory < 0) return failure(IoError::from_errno(ENOENT));
    auto bytes = read_file_of_length_at(directory, name, entry.size());
    if (!bytes) return failure(bytes.error());
    if (manifest::Sha256().digest(*bytes) != *digest) {
        return failure(IoError::other("holds other bytes than when this run compared it"));
    }
    return std::move(*bytes);
}

void ReadAgainstOutputBatch::add(std::string_view label, std::uint32_t file_id, EntryBytes& entry) {
    if (pending_.empty()) mappings_at_first_ = arena_.mapping_count();
    pending_.push_back(Pending{&entry, !check_.read_later(label, file_id)});
    if (pending_.size() == SHARDS_COMPARED_TOGETHER) compare_pending();
}

void ReadAgainstOutputBatch::finish() {
    if (!pending_.empty()) compare_pending();
}

void ReadAgainstOutputBatch::compare_pending() {
    thread_local manifest::Sha256 hasher;
    thread_local FileComparer comparer;
    // Sized before any name is viewed: the views must not move.
    names_.resize(pending_.size());
    files_.clear();
    compared_.clear();
    for (std::size_t k = 0; k < pending_.size(); ++k) {
        EntryBytes& entry = *pending_[k].entry;
        const manifest::Digest32 digest = hasher.digest(entry.span());
        entry.set_digest(digest);
        if (check_.known_in_output && check_.known_in_output(digest, entry.size())) {
            entry.mark_in_output();
            continue;
        }
        if (entry.empty()) continue;
        const int directory = check_.shards->locate(digest, names_[k]);
        if (directory < 0) continue;
        files_.push_back(FileToCompare{directory, names_[k], entry.span()});
        compared_.push_back(k);
    }
    comparer.compare(files_, answers_);
    for (std::size_t n = 0; n < compared_.size(); ++n) {
        // The batch leaves large files and its doubtful cases unanswered. They
        // are compared here one by one, or their bytes would stay in fresh
        // memory until the shard step; an error is left for that step to report.
        if (!answers_[n]) {
            const FileToCompare& file = files_[n];
            if (auto answer = compare_file_at(file.directory_fd, file.name, file.bytes)) answers_[n] = *answer;
        }
        if (answers_[n] == Comparison::Same) pending_[compared_[n]].entry->mark_in_output();
    }
    let_go_of_bytes_in_output();
    pending_.clear();
}

// Moves the bytes still needed down over those the output holds and gives
// the room after them back to the arena, so the next entries reuse memory
// already faulted in. Only where every pending room lies in one run of the
// current mapping; elsewhere (a mapping begun meanwhile, an entry large
// enough for a mapping of its own) everything is simply kept.
void ReadAgainstOutputBatch::let_go_of_bytes_in_output() {
    if (arena_.mapping_count() != mappings_at_first_) return;
    std::uint8_t* write = nullptr;
    for (const Pending& pending : pending_) {
        EntryBytes& entry = *pending.entry;
        if (entry.empty()) continue;
        if (write == nullptr) {
            if (!arena_.holds_in_current(entry.data())) return;
            write = const_cast<std::uint8_t*>(entry.data());
        }
        if (pending.may_set_aside && entry.in_output()) {
            entry.set_aside();
            continue;
        }
        if (entry.data() != write) {
            std::memmove(write, entry.data(), entry.size());
            entry.move_view(write);
        }
        write += entry.size();
    }
    if (write != nullptr) (void)arena_.give_back_from(write);
}

}  // namespace pak::tools

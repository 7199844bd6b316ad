#include "client/history.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/try.hpp"

namespace pak::client {
namespace {

using manifest::HistoryEntry;

// Entries fetched at a time: a walk over HTTP asks for a few past the end.
constexpr std::uint64_t HISTORY_BATCH = 32;
constexpr unsigned HISTORY_PARALLEL = 8;
constexpr std::string_view STAGED_ENTRY_PREFIX = ".pak-slice-next.";

std::expected<HistoryEntry, ClientError> entry_of(const std::string& path, std::uint64_t counter, const Bytes& bytes) {
    auto entry = manifest::parse_history_entry(bytes);
    if (!entry) return std::unexpected(ClientError::at(ClientError::Kind::Format, path, std::move(entry.error())));
    if (entry->counter != counter) {
        return std::unexpected(ClientError::at(ClientError::Kind::Format, path,
                                               fmt::format("counter: {} in the entry named {}", entry->counter, counter)));
    }
    return std::move(*entry);
}

}  // namespace

std::expected<std::vector<HistoryEntry>, ClientError> read_history(Source& source) {
    std::vector<HistoryEntry> entries;
    for (std::uint64_t first = 1; first <= manifest::HISTORY_ENTRY_COUNT_LIMIT; first += HISTORY_BATCH) {
        const std::uint64_t last = std::min(first + HISTORY_BATCH - 1, manifest::HISTORY_ENTRY_COUNT_LIMIT);
        std::vector<FetchRequest> requests;
        for (std::uint64_t counter = first; counter <= last; ++counter) {
            requests.push_back({manifest::history_entry_path(counter), manifest::HISTORY_ENTRY_SIZE_LIMIT});
        }
        std::vector<std::optional<FetchResult>> results(requests.size());
        source.fetch_many(requests, HISTORY_PARALLEL,
                          [&](std::size_t index, FetchResult&& result) { results[index] = std::move(result); });
        for (std::size_t index = 0; index < results.size(); ++index) {
            const std::string& path = requests[index].path;
            if (!results[index]) return std::unexpected(ClientError::at(ClientError::Kind::Fetch, path, "not fetched"));
            FetchResult& result = *results[index];
            if (!result && result.error().kind == FetchError::Kind::Missing) return entries;
            if (!result) return std::unexpected(ClientError::fetch(path, result.error()));
            PAK_TRY_ASSIGN(HistoryEntry entry, entry_of(path, first + index, *result));
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::uint64_t highest_history_counter(std::span<const std::string> names) {
    std::uint64_t highest = 0;
    for (const std::string& name : names) {
        if (const auto counter = manifest::parse_history_entry_name(name)) highest = std::max(highest, *counter);
    }
    return highest;
}

std::expected<HistoryEntry, IoError> append_history_entry(int root_fd, HistoryEntry entry) {
    PAK_TRY_ASSIGN(MadeDirectory history, make_directory_beneath(root_fd, manifest::HISTORY_DIRECTORY));
    auto readable = open_directory_beneath(root_fd, manifest::HISTORY_DIRECTORY, true);
    if (!readable) return std::unexpected(readable.error());
    PAK_TRY_ASSIGN(std::vector<DirectoryEntry> listed,
                   list_directory_at(readable->get(), manifest::HISTORY_ENTRY_COUNT_LIMIT + 1024));
    std::vector<std::string> names;
    for (DirectoryEntry& listed_entry : listed) names.push_back(std::move(listed_entry.name));
    entry.counter = highest_history_counter(names) + 1;
    if (entry.counter > manifest::HISTORY_ENTRY_COUNT_LIMIT) return std::unexpected(IoError::other("the history is full"));

    const std::string name = manifest::history_entry_name(entry.counter);
    const std::string staged = fmt::format("{}{}", STAGED_ENTRY_PREFIX, name);
    (void)remove_file_at(history.fd.get(), staged);
    const std::string text = manifest::history_entry_to_json(entry);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    PAK_TRY(write_file_at(history.fd.get(), staged, bytes, CreateMode::Exclusive));
    auto linked = link_at(history.fd.get(), staged, history.fd.get(), name);
    (void)remove_file_at(history.fd.get(), staged);
    if (!linked) return std::unexpected(linked.error());
    return entry;
}

}  // namespace pak::client

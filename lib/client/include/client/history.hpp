#pragma once

#include <expected>
#include <vector>

#include "client/error.hpp"
#include "client/source.hpp"
#include "common/io_error.hpp"
#include "manifest/history.hpp"

namespace pak::client {

// A store's history, oldest first: history/<counter>.json read by counter
// from 1 up to the first one missing (plain HTTP has no listing), at most
// HISTORY_ENTRY_COUNT_LIMIT of them. An entry that cannot be read, does not
// parse or names another counter than its file fails the whole read.
std::expected<std::vector<manifest::HistoryEntry>, ClientError> read_history(Source& source);

// Adds `entry` as the next history entry of the store whose root directory
// is `root_fd`, with the counter one above the highest there, and returns
// it with that counter. The file is written whole under a hidden name in
// history/ and then given its own name by a hard link, which never
// replaces what stands there: an entry, once written, is never changed. The
// caller holds the store's lock.
std::expected<manifest::HistoryEntry, IoError> append_history_entry(int root_fd, manifest::HistoryEntry entry);

// The highest counter among the entry names of `names` (0 for none):
// anything else in history/ is no entry and is ignored.
std::uint64_t highest_history_counter(std::span<const std::string> names);

}  // namespace pak::client

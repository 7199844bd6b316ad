#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"
#include "client/s3_source.hpp"
#include "manifest/history.hpp"

namespace pak::cdn {

// What a publish adds to a bucket's history. A bucket's counters are its
// own: the directory's entries it lacks (alike in all but the counter) are
// appended under the bucket's next counters, in their order, before the
// root goes up; the entry for the publish itself after it, once it is true.
class HistoryPublisher {
public:
    // Reads both histories and the directory's root; nothing is sent yet.
    // A directory in the fixed layout has nothing to record. `channel`: the
    // root the publish switches ("" manifest.json).
    static std::expected<HistoryPublisher, client::ClientError> prepare(const std::string& directory,
                                                                        client::S3Source& bucket,
                                                                        const std::string& channel);

    // The directory's entries the bucket lacks, sent under their new counters.
    std::expected<void, client::ClientError> send_copied(client::S3Source& bucket, std::string_view cache) const;
    // The "publish" entry for the release the directory's root names.
    std::expected<void, client::ClientError> send_publish_entry(client::S3Source& bucket, std::string_view cache) const;

    const std::vector<manifest::HistoryEntry>& copied() const { return copied_; }

private:
    std::vector<manifest::HistoryEntry> copied_;
    std::optional<manifest::HistoryEntry> publish_;
};

}  // namespace pak::cdn

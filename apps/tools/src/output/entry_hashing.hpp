// The bundle's entries hashed in order for the shard writers, and their distinct contents.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "input/bundle.hpp"
#include "common/huge_pages.hpp"
#include "manifest/digest.hpp"
#include "run/threads.hpp"
#include "run/progress.hpp"

namespace pak::tools {

using BundleEntry = BundleEntries::value_type;

// The bundle's entries in bundle order, for writers that hand them out by index.
inline std::vector<const BundleEntry*> entries_in_order(const BundleEntries& entries) {
    std::vector<const BundleEntry*> ordered;
    reserve_on_huge_pages(ordered, entries.size());
    for (const auto& entry : entries) ordered.push_back(&entry);
    return ordered;
}

// The index of every distinct digest's first occurrence, ascending: the
// entries whose contents are written, in bundle order. Sorting the digests'
// first eight bytes beside their indices finds them without an allocation
// per entry, reads memory in sequence (which a hash set of a million digests
// does not) and compares integers: a run of equal prefixes (the same
// content, or rarely two that share eight bytes) is sorted again by whole
// digest to tell them apart.
template <std::size_t Bytes>
std::vector<std::size_t> first_occurrences(const std::vector<std::array<std::uint8_t, Bytes>>& digests) {
    static_assert(Bytes >= 8);
    struct Occurrence {
        std::uint64_t prefix;
        std::size_t index;
    };
    std::vector<Occurrence> sorted(digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) sorted[i] = Occurrence{manifest::digest_word(digests[i]), i};
    std::sort(sorted.begin(), sorted.end(), [](const Occurrence& a, const Occurrence& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index;
    });
    std::vector<std::uint8_t> is_first(digests.size(), 0);
    for (std::size_t begin = 0; begin < sorted.size();) {
        std::size_t end = begin + 1;
        while (end < sorted.size() && sorted[end].prefix == sorted[begin].prefix) ++end;
        if (end - begin > 1) {
            // Stable: of equal digests the earliest index stays first.
            std::stable_sort(sorted.begin() + static_cast<std::ptrdiff_t>(begin), sorted.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](const Occurrence& a, const Occurrence& b) {
                                 return std::memcmp(digests[a.index].data(), digests[b.index].data(), Bytes) < 0;
                             });
        }
        for (std::size_t k = begin; k < end; ++k) {
            if (k == begin || digests[sorted[k].index] != digests[sorted[k - 1].index]) is_first[sorted[k].index] = 1;
        }
        begin = end;
    }
    std::vector<std::size_t> firsts;
    for (std::size_t i = 0; i < is_first.size(); ++i) {
        if (is_first[i] != 0) firsts.push_back(i);
    }
    return firsts;
}

// Entries hashed per task: enough to make handing out work cheap.
inline constexpr std::size_t HASH_BATCH = 256;

// The first `Bytes` bytes of every entry's SHA-256, in the order given,
// hashed on `threads` threads. Schema 2 names shards by half a digest, so it keeps
// only that much in memory.
template <std::size_t Bytes>
std::vector<std::array<std::uint8_t, Bytes>> hash_entries(const std::vector<const BundleEntry*>& entries,
                                                          unsigned threads = WRITER_THREADS) {
    static_assert(Bytes <= std::tuple_size_v<manifest::Digest32>);
    std::vector<std::array<std::uint8_t, Bytes>> digests;
    reserve_on_huge_pages(digests, entries.size());
    digests.resize(entries.size());
    progress::begin_phase("hashing", entries.size());
    const std::size_t batches = (entries.size() + HASH_BATCH - 1) / HASH_BATCH;
    (void)run_in_order(batches, [&](std::size_t batch) -> ToolResult<void> {
        thread_local manifest::Sha256 hasher;
        const std::size_t end = std::min(entries.size(), (batch + 1) * HASH_BATCH);
        std::uint64_t bytes = 0;
        for (std::size_t i = batch * HASH_BATCH; i < end; ++i) {
            const EntryBytes& entry = entries[i]->second;
            // A re-bake hashed most entries as it read them.
            const auto full = entry.digest() != nullptr ? *entry.digest() : hasher.digest(entry);
            std::copy_n(full.begin(), Bytes, digests[i].begin());
            bytes += entries[i]->second.size();
        }
        progress::advance(end - batch * HASH_BATCH, bytes);
        return {};
    }, threads);
    return digests;
}

}  // namespace pak::tools

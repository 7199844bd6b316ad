// The convention links (shards/<slug>/0x<id>.bin), written or staged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "output/catalogs.hpp"
#include "output/stored_shards.hpp"
#include "run/error.hpp"
#include "run/output_directory.hpp"
#include "run/threads.hpp"

namespace pak::tools {

struct LinkDirectory;

// The convention links of a release whose targets change, made beside the
// links the previous release serves and waiting for the release switch.
// Those not yet renamed into place when the value goes (a run that failed or
// stopped before the switch) are removed again.
class StagedLinks {
public:
    StagedLinks();
    StagedLinks(StagedLinks&& other) noexcept;
    StagedLinks& operator=(StagedLinks&&) = delete;
    ~StagedLinks();

    // Renames every staged link over the link it replaces: after the switch,
    // when the catalogs that name the new targets are served.
    ToolResult<void> publish();

    // Called by the link writers, from any thread.
    void add(const LinkDirectory& directory, std::uint32_t file_id);

private:
    friend ToolResult<StagedLinks> stage_convention_symlinks(const CatalogMap&, const OutputDirectory&, unsigned,
                                                             const StoredShardFiles*);

    struct Staged {
        const LinkDirectory* directory;
        std::uint32_t file_id;
    };
    std::vector<std::unique_ptr<LinkDirectory>> directories_;
    std::mutex mutex_;  // guards staged_ while the writers run
    std::vector<Staged> staged_;
};

// Gives every catalog entry its conventional address: the link
// shards/<slug>/0x<ID>.bin with the relative target ../<P>/<H>.bin, where H
// is the 32-digit shard name and P its first two digits. A link that already
// reads right is kept and a missing one is made in place; one that must
// change is staged (StagedLinks), so that the previous release keeps its
// links until the switch. In a directory that was there, the staged links
// an earlier run left (it was stopped before renaming them) are removed
// first, links only. The slugs must be distinct (check_slug_collisions):
// two labels of one slug would share one directory.
//
// The kernel makes the names of one directory one at a time, so the largest
// namespace's links are the longest chain of a bake: the directories go to
// `threads` threads largest first. With `stored`, the shard files are
// being stored beside the links: each link waits for the file it names, and
// when the writers give up, so do the links, with an error the caller drops
// for the writers' own.
ToolResult<StagedLinks> stage_convention_symlinks(const CatalogMap& catalogs, const OutputDirectory& output,
                                                  unsigned threads = WRITER_THREADS,
                                                  const StoredShardFiles* stored = nullptr);

// The number of links stage_convention_symlinks makes or checks for `catalogs`.
std::uint64_t link_count(const CatalogMap& catalogs);

}  // namespace pak::tools

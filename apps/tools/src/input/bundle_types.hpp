// The bundle's parts: its keys, its entries' bytes, and the keys a boot pack was built from.
#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dat/namespace.hpp"
#include "manifest/digest.hpp"
#include "input/node_pool.hpp"

namespace pak::tools {

using dat::CELL_NAMESPACE;
using dat::LOCAL_NAMESPACE;
using dat::PORTAL_NAMESPACE;

// The address of a bundle entry. Ordered by label bytes (a label sorts before
// any longer label it begins), then by file id; every consumer relies on it.
struct BundleKey {
    std::string label;
    std::uint32_t file_id = 0;

    friend bool operator==(const BundleKey&, const BundleKey&) = default;
    friend std::strong_ordering operator<=>(const BundleKey& a, const BundleKey& b) {
        // std::string compares as unsigned bytes through char_traits<char>.
        if (const int order = a.label.compare(b.label); order != 0) return order <=> 0;
        return a.file_id <=> b.file_id;
    }
};

// The inputs of a run, in the order they are laid over each other: the
// archive first, then the DAT files, whose entries replace the archive's of
// the same key.
enum class InputRole : std::uint8_t { Archive = 0, Portal = 1, Cell = 2, Local = 3 };
inline constexpr std::size_t INPUT_ROLE_COUNT = 4;

// An entry's bytes: held by the entry itself, or a view of memory the bundle
// keeps alive for it (the arenas its readers fill). A re-bake may also know
// an entry's digest from reading it, and that the output's shard file of
// that digest holds these very bytes; such an entry's bytes may then be set
// aside, keeping only their size: nothing reads them again.
class EntryBytes {
public:
    using value_type = std::uint8_t;
    using iterator = const std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    EntryBytes() = default;
    EntryBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
    EntryBytes(std::initializer_list<std::uint8_t> bytes) : owned_(bytes) {}
    static EntryBytes view(std::span<const std::uint8_t> bytes) {
        EntryBytes entry;
        entry.view_data_ = bytes.data();
        entry.view_size_ = bytes.size();
        entry.is_view_ = bytes.data() != nullptr;
        return entry;
    }

    // An entry a re-bake knows from its previous run without reading it:
    // its size and digest, and that the output's shard file of that digest
    // holds its bytes.
    static EntryBytes known_in_output(std::size_t size, const manifest::Digest32& digest) {
        EntryBytes entry;
        entry.is_view_ = true;
        entry.view_size_ = size;
        entry.set_digest(digest);
        entry.mark_in_output();
        return entry;
    }

    // Null for bytes set aside.
    const std::uint8_t* data() const { return is_view_ ? view_data_ : owned_.data(); }
    std::size_t size() const { return is_view_ ? view_size_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::span<const std::uint8_t> span() const { return {data(), size()}; }

    // The SHA-256 of the bytes, where reading them worked it out already.
    const manifest::Digest32* digest() const { return has_digest_ ? &digest_ : nullptr; }
    void set_digest(const manifest::Digest32& digest) {
        digest_ = digest;
        has_digest_ = true;
    }
    // Whether the output's shard file of this digest was found to hold these bytes.
    bool in_output() const { return in_output_; }
    void mark_in_output() { in_output_ = true; }
    // Whether only the size is kept; the bytes are in the output's shard file.
    bool is_set_aside() const { return is_view_ && view_data_ == nullptr && view_size_ != 0; }
    // Lets the viewed bytes go, keeping their size. Only for an entry in the output.
    void set_aside() {
        view_data_ = nullptr;
        is_view_ = true;
    }
    // The viewed bytes have moved to `to`.
    void move_view(const std::uint8_t* to) { view_data_ = to; }

    friend bool operator==(const EntryBytes& a, const EntryBytes& b) { return std::ranges::equal(a, b); }
    friend bool operator==(const EntryBytes& a, const std::vector<std::uint8_t>& b) { return std::ranges::equal(a, b); }

private:
    std::vector<std::uint8_t> owned_;
    const std::uint8_t* view_data_ = nullptr;
    std::size_t view_size_ = 0;
    manifest::Digest32 digest_{};
    bool is_view_ = false;
    bool has_digest_ = false;
    bool in_output_ = false;
};

// A key the boot pack was built from: one it keeps where the bundle holds
// it, or one the model walk looked up. Bundles that hold the same entries
// (or the same absences) at every such key give the same boot pack, byte
// for byte, for the walk reads nothing else.
struct BootPackFile {
    std::string label;
    std::uint32_t file_id = 0;
    bool kept = false;
    std::optional<manifest::Digest32> digest;  // none where the bundle held no entry

    friend bool operator==(const BootPackFile&, const BootPackFile&) = default;
};

// Every file of a run by its address, in key order.
using BundleEntries =
    std::map<BundleKey, EntryBytes, std::less<>, NodePoolAllocator<std::pair<const BundleKey, EntryBytes>>>;

}  // namespace pak::tools

#include "rebake/replaced_release.hpp"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "manifest/catalog.hpp"
#include "manifest/layout.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"

namespace pak::tools {
namespace {

// More namespaces than this are not a release this program made.
constexpr std::size_t MAX_NAMESPACES = 100000;

// Reads the parts of manifest.json the summary needs as the parser meets
// them, keeping nothing else: a schema 1 manifest lists every entry.
class ManifestSummary final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::uint64_t version = 0;
    std::vector<std::string> namespaces;  // schema 2
    NamespaceTotalsMap members;           // schema 1: the entries of `shards` by label

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t value) override {
        if (depth_ == 1 && key_ == "version" && value >= 0) version = static_cast<std::uint64_t>(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 1 && key_ == "version") version = value;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
        if (depth_ == 2 && in_array_ && key_ == "namespaces") {
            if (namespaces.size() >= MAX_NAMESPACES) return false;
            namespaces.push_back(std::move(value));
        }
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        in_array_ = false;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = name;
        if (depth_ == 2 && key_ == "shards") {
            // A shard key is the label, ":0x" and eight digits.
            const auto colon = name.rfind(':');
            if (colon == std::string::npos) return false;
            name.resize(colon);
            if (members.size() >= MAX_NAMESPACES && !members.contains(name)) return false;
            ++members[name].entries;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        in_array_ = true;
        return true;
    }
    bool end_array() override {
        --depth_;
        in_array_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
    bool in_array_ = false;
    std::string key_;  // the member of the top-level object being read
};

// Reads the boot pack's size and digest from manifest.json and stops after
// them: a schema 1 manifest's every entry follows.
class BootPackDescription final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    bool complete = false;  // the boot pack's object was read to its end

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t value) override {
        if (in_boot_pack() && key_ == "size" && value >= 0) size = static_cast<std::uint64_t>(value);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (in_boot_pack() && key_ == "size") size = value;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
        if (in_boot_pack() && key_ == "sha256") sha256 = std::move(value);
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) top_key_ = name;
        if (depth_ == 2) key_ = name;
        return true;
    }
    bool end_object() override {
        if (in_boot_pack()) {
            complete = true;
            return false;  // nothing after it is needed
        }
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool in_boot_pack() const { return depth_ == 2 && top_key_ == "boot_pack"; }
    int depth_ = 0;
    std::string top_key_;  // the member of the top-level object being read
    std::string key_;      // the member of the boot pack's object being read
};

// Whether manifest.json parses through `handler` to its end, or to where
// the handler stops it.
bool parse_manifest(int root, nlohmann::json_sax<nlohmann::json>& handler) {
    auto file = open_regular_file_at(root, manifest::MANIFEST_FILE);
    if (!file) return false;
    std::FILE* stream = ::fdopen(file->fd.get(), "rb");
    if (stream == nullptr) return false;
    file->fd.release();  // the stream owns it now
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(stream, &handler);
    } catch (const std::exception&) {
        parsed = false;
    }
    std::fclose(stream);
    return parsed;
}

std::optional<ManifestSummary> read_manifest(int root) {
    ManifestSummary summary;
    if (!parse_manifest(root, summary)) return std::nullopt;
    return summary;
}

std::optional<BootPackDescription> read_boot_pack_description(int root) {
    BootPackDescription description;
    // The handler stops the parse once it has the boot pack: `complete` says whether it got that far.
    (void)parse_manifest(root, description);
    if (!description.complete || !description.size || !description.sha256) return std::nullopt;
    return description;
}

// The entry count in the header of a namespace's catalog; 0 when the
// catalog cannot be read.
std::uint64_t catalog_entry_count(int catalogs, const std::string& label) {
    if (catalogs < 0) return 0;
    auto file = open_regular_file_at(catalogs, manifest::catalog_name(label));
    if (!file) return 0;
    std::array<std::uint8_t, manifest::CATALOG_HEADER_SIZE> header{};
    if (!read_exact_at(file->fd.get(), header, 0)) return 0;
    return manifest::catalog_header_entry_count(header).value_or(0);
}

std::string counted(std::uint64_t count, std::string_view singular, std::string_view plural) {
    return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace

std::optional<NamespaceTotalsMap> read_release_summary(const OutputDirectory& output) {
    auto root = output.root(false);
    if (!root) return std::nullopt;
    auto manifest = read_manifest(*root);
    if (!manifest) return std::nullopt;
    if (manifest->version == 1) return std::move(manifest->members);
    if (manifest->version != 2) return std::nullopt;
    auto catalogs = output.catalogs();
    NamespaceTotalsMap totals;
    for (const std::string& label : manifest->namespaces) {
        totals[label].entries = catalog_entry_count(catalogs ? *catalogs : -1, label);
    }
    return totals;
}

bool served_boot_pack_disagrees(int root) {
    // A boot pack is a few megabytes; one larger than this is not compared.
    constexpr std::uint64_t LARGEST_COMPARED = std::uint64_t{1} << 30;
    const auto description = read_boot_pack_description(root);
    if (!description) return false;
    auto file = open_regular_file_at(root, manifest::BOOT_PACK_FILE);
    if (!file) return false;
    const std::uint64_t size = file->length;
    if (size != *description->size) return true;
    if (size > LARGEST_COMPARED) return false;
    std::vector<std::uint8_t> bytes(size);
    if (!read_exact_at(file->fd.get(), bytes, 0)) return false;
    return manifest::sha256_hex(bytes) != *description->sha256;
}

std::optional<std::string> dropped_release_warning(const NamespaceTotalsMap& replaced, const NamespaceTotalsMap& baked) {
    std::uint64_t replaced_entries = 0;
    std::uint64_t dropped_entries = 0;  // at least this many: entries that moved are not seen
    std::uint64_t dropped_namespaces = 0;
    for (const auto& [label, totals] : replaced) {
        replaced_entries += totals.entries;
        const auto kept = baked.find(label);
        if (kept == baked.end()) ++dropped_namespaces;
        const std::uint64_t now = kept == baked.end() ? 0 : kept->second.entries;
        if (now < totals.entries) dropped_entries += totals.entries - now;
    }
    if (dropped_namespaces == 0 && dropped_entries * 2 <= replaced_entries) return std::nullopt;
    std::uint64_t baked_entries = 0;
    for (const auto& [label, totals] : baked) baked_entries += totals.entries;
    return fmt::format("Warning: this bake drops {} of the {} and {} of the {} of the release it replaces; it keeps {} and {}",
                       dropped_namespaces, counted(replaced.size(), "namespace", "namespaces"), dropped_entries,
                       counted(replaced_entries, "entry", "entries"), counted(baked.size(), "namespace", "namespaces"),
                       counted(baked_entries, "entry", "entries"));
}

}  // namespace pak::tools

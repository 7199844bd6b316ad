#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include "manifest/digest.hpp"
#include "manifest/json.hpp"

namespace pak::manifest {

std::string format_shard_key(std::string_view label, std::uint32_t file_id) {
    return fmt::format("{}:0x{:08X}", label, file_id);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // One hasher per thread keeps the function pure for its callers while
    // reusing the looked-up algorithm and context.
    thread_local Sha256 hasher;
    return to_hex(hasher.digest(bytes));
}

void write_json(JsonWriter& writer, const ManifestSource& source) {
    writer.begin_object();
    writer.key("portal_dat_iteration");
    writer.value(std::uint64_t{source.portal_dat_iteration});
    writer.key("cell_dat_iteration");
    writer.value(std::uint64_t{source.cell_dat_iteration});
    writer.key("local_dat_iteration");
    writer.value(std::uint64_t{source.local_dat_iteration});
    writer.end_object();
}

namespace {

void write_boot_pack(JsonWriter& writer, const BootPack& boot_pack) {
    writer.begin_object();
    writer.key("url");
    writer.value(boot_pack.url);
    writer.key("size");
    writer.value(boot_pack.size);
    writer.key("sha256");
    writer.value(boot_pack.sha256);
    writer.key("covers");
    writer.begin_array();
    for (const auto& key : boot_pack.covers) writer.value(key);
    writer.end_array();
    writer.end_object();
}

void write_shards(JsonWriter& writer, const std::map<std::string, ShardEntry>& shards) {
    writer.begin_object();
    for (const auto& [key, entry] : shards) {
        writer.key(key);
        writer.begin_object();
        writer.key("sha256");
        writer.value(entry.sha256);
        writer.key("size");
        writer.value(entry.size);
        writer.key("url");
        writer.value(entry.url);
        writer.end_object();
    }
    writer.end_object();
}

}  // namespace

std::string to_json(const Manifest& manifest) {
    JsonWriter writer;
    writer.begin_object();
    writer.key("version");
    writer.value(std::uint64_t{manifest.version});
    writer.key("generated_at");
    writer.value(manifest.generated_at);
    writer.key("source");
    write_json(writer, manifest.source);
    writer.key("boot_pack");
    write_boot_pack(writer, manifest.boot_pack);
    writer.key("shards");
    write_shards(writer, manifest.shards);
    writer.end_object();
    return writer.take();
}

}  // namespace pak::manifest

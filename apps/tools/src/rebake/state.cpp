#include "rebake/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fmt/format.h>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"
#include "common/try.hpp"
#include "run/output_layout.hpp"

namespace pak::tools {
namespace {

constexpr std::string_view MAGIC = "pak-slice state\n";
constexpr std::uint32_t FORMAT_VERSION = 4;
// Magic, version, the lengths of the head and of the entries.
constexpr std::size_t HEADER_BYTES = 16 + 4 + 8 + 8;
constexpr std::size_t CHECKSUM_BYTES = 32;
// One entry's record: label, file id, size, digest, place in the listing.
constexpr std::uint64_t ENTRY_BYTES = 4 + 4 + 8 + 32 + 4;
// The smallest encoding of a label, an output file and a link directory:
// what bounds each count by the bytes left to hold it.
constexpr std::uint64_t MIN_LABEL_BYTES = 2;
constexpr std::uint64_t MIN_OUTPUT_BYTES = 2 + 8 + 32;
constexpr std::uint64_t MIN_DIRECTORY_BYTES = 2 + 8 + 8 + 8;
constexpr std::uint64_t MIN_BOOT_FILE_BYTES = 2 + 4 + 1 + 32;
// A boot pack file's flags: kept, and held by the bundle (its digest follows either way).
constexpr std::uint8_t BOOT_FILE_KEPT = 1;
constexpr std::uint8_t BOOT_FILE_HELD = 2;
constexpr std::size_t MAX_TEXT_BYTES = 4096;
// Entries decoded per read of the file: a buffer of under a megabyte, reused.
constexpr std::size_t ENTRIES_PER_READ = 16384;

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void put_text(ByteWriter& writer, std::string_view text) {
    writer.u16(static_cast<std::uint16_t>(text.size()));
    writer.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads the fields of the body one after another and keeps the first error,
// named after the field that met it.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

    template <class T>
    T read(const char* field) {
        if (error_) return T{};
        auto value = cursor_.read_le<T>();
        if (!value) {
            fail(fmt::format("{} ends early", field));
            return T{};
        }
        return *value;
    }

    std::string text(const char* field) {
        const auto length = read<std::uint16_t>(field);
        if (error_) return {};
        if (length > MAX_TEXT_BYTES || cursor_.remaining() < length) {
            fail(fmt::format("{} of {} bytes does not fit", field, length));
            return {};
        }
        const auto* start = cursor_.bytes().data() + cursor_.position();
        cursor_.skip(length);
        return std::string(reinterpret_cast<const char*>(start), length);
    }

    manifest::Digest32 digest(const char* field) {
        manifest::Digest32 digest{};
        if (error_) return digest;
        if (cursor_.remaining() < digest.size()) {
            fail(fmt::format("{} ends early", field));
            return digest;
        }
        std::memcpy(digest.data(), cursor_.bytes().data() + cursor_.position(), digest.size());
        cursor_.skip(digest.size());
        return digest;
    }

    // A count of records of at least `record_bytes` each, no more than the bytes left hold.
    template <class T>
    T count(const char* field, std::uint64_t record_bytes) {
        const T value = read<T>(field);
        if (!error_ && value > cursor_.remaining() / record_bytes) {
            fail(fmt::format("{} {} is more than the file holds", field, value));
            return T{};
        }
        return value;
    }

    void fail(std::string message) {
        if (!error_) error_ = std::move(message);
    }
    const std::optional<std::string>& error() const { return error_; }
    std::uint64_t remaining() const { return cursor_.remaining(); }

private:
    ByteCursor cursor_;
    std::optional<std::string> error_;
};

// manifest.json, boot.tma, or manifest/<name> with a name of its own.
bool is_release_file_path(std::string_view path) {
    if (path == MANIFEST_FILE || path == BOOT_PACK_FILE) return true;
    const std::string prefix = std::string(CATALOG_DIRECTORY) + "/";
    if (!path.starts_with(prefix)) return false;
    const std::string_view name = path.substr(prefix.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool entry_before(const StateEntry& a, const StateEntry& b) {
    return a.label != b.label ? a.label < b.label : a.file_id < b.file_id;
}

// A link directory's name: one name below shards/, as a slug is.
bool is_directory_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// An input's fields in the head; its entries come later. Returns the entry count.
std::uint64_t read_input_head(BodyReader& reader, StateInput& input) {
    const auto role = reader.read<std::uint8_t>("input role");
    const auto trusted = reader.read<std::uint8_t>("input stat trust");
    if (role >= INPUT_ROLE_COUNT || trusted > 1) reader.fail("input role or stat trust out of range");
    input.role = static_cast<InputRole>(role);
    input.stat_trusted = trusted == 1;
    input.iteration = reader.read<std::uint32_t>("input iteration");
    input.stat.device = reader.read<std::uint64_t>("input device");
    input.stat.inode = reader.read<std::uint64_t>("input inode");
    input.stat.size = reader.read<std::uint64_t>("input size");
    input.stat.modified_ns = reader.read<std::int64_t>("input modification time");
    input.stat.changed_ns = reader.read<std::int64_t>("input status-change time");
    return reader.read<std::uint64_t>("entry count");
}

// Everything before the entries. `entry_counts` gets each input's count.
// Every label is some entry's, so there are no more of them than the
// `entry_records` that follow: a string per two bytes of the head would
// take sixteen times the file's size.
std::expected<RebakeState, std::string> decode_head(std::span<const std::uint8_t> head, std::uint64_t entry_records,
                                                    std::vector<std::uint64_t>& entry_counts) {
    BodyReader reader(head);
    RebakeState state;
    state.schema = reader.read<std::uint32_t>("schema");
    state.boot_landblock = reader.read<std::uint32_t>("boot landblock");
    state.shard_count = reader.read<std::uint64_t>("shard count");
    state.boot_cover_count = reader.read<std::uint64_t>("boot cover count");
    state.distinct_shard_count = reader.read<std::uint64_t>("distinct shard count");
    const auto has_epoch = reader.read<std::uint8_t>("stamp presence");
    const auto epoch = reader.read<std::int64_t>("stamp");
    if (has_epoch > 1) reader.fail("stamp presence out of range");
    if (has_epoch == 1) state.source_date_epoch = epoch;
    const auto label_count = reader.count<std::uint32_t>("label count", MIN_LABEL_BYTES);
    if (label_count > entry_records) {
        reader.fail(fmt::format("label count {} is more than the {} entries name", label_count, entry_records));
    }
    for (std::uint32_t n = 0; n < label_count && !reader.error(); ++n) {
        state.labels.push_back(reader.text("label"));
        if (n > 0 && !(state.labels[n - 1] < state.labels[n])) reader.fail("labels out of order");
    }
    const auto output_count = reader.count<std::uint32_t>("output file count", MIN_OUTPUT_BYTES);
    for (std::uint32_t n = 0; n < output_count && !reader.error(); ++n) {
        StateOutputFile file;
        file.path = reader.text("output file path");
        file.size = reader.read<std::uint64_t>("output file size");
        file.digest = reader.digest("output file digest");
        if (!reader.error() && !is_release_file_path(file.path)) reader.fail("output file path outside the release");
        state.outputs.push_back(std::move(file));
    }
    const auto directory_count = reader.count<std::uint32_t>("link directory count", MIN_DIRECTORY_BYTES);
    for (std::uint32_t n = 0; n < directory_count && !reader.error(); ++n) {
        StateDirectory directory;
        directory.name = reader.text("link directory name");
        directory.inode = reader.read<std::uint64_t>("link directory inode");
        directory.modified_ns = reader.read<std::int64_t>("link directory modification time");
        directory.changed_ns = reader.read<std::int64_t>("link directory status-change time");
        if (!reader.error() && !is_directory_name(directory.name)) reader.fail("link directory name outside shards/");
        if (n > 0 && !reader.error() && !(state.link_directories.back().name < directory.name)) {
            reader.fail("link directories out of order");
        }
        state.link_directories.push_back(std::move(directory));
    }
    const auto boot_file_count = reader.count<std::uint32_t>("boot pack file count", MIN_BOOT_FILE_BYTES);
    for (std::uint32_t n = 0; n < boot_file_count && !reader.error(); ++n) {
        BootPackFile file;
        file.label = reader.text("boot pack file label");
        file.file_id = reader.read<std::uint32_t>("boot pack file id");
        const auto flags = reader.read<std::uint8_t>("boot pack file flags");
        const manifest::Digest32 digest = reader.digest("boot pack file digest");
        if (flags > (BOOT_FILE_KEPT | BOOT_FILE_HELD)) reader.fail("boot pack file flags out of range");
        file.kept = (flags & BOOT_FILE_KEPT) != 0;
        if ((flags & BOOT_FILE_HELD) != 0) file.digest = digest;
        if (n > 0 && !reader.error() &&
            !(BundleKey{state.boot_files.back().label, state.boot_files.back().file_id} < BundleKey{file.label, file.file_id})) {
            reader.fail("boot pack files out of order");
        }
        state.boot_files.push_back(std::move(file));
    }
    const auto input_count = reader.read<std::uint32_t>("input count");
    if (input_count > INPUT_ROLE_COUNT) reader.fail(fmt::format("{} inputs", input_count));
    for (std::uint32_t n = 0; n < input_count && !reader.error(); ++n) {
        StateInput& input = state.inputs.emplace_back();
        entry_counts.push_back(read_input_head(reader, input));
        if (n > 0 && !reader.error() && state.inputs[n - 1].role >= input.role) reader.fail("inputs out of order");
    }
    if (!reader.error() && reader.remaining() != 0) reader.fail("bytes after the last input");
    if (reader.error()) return std::unexpected(*reader.error());
    return state;
}

template <class T>
T load_le(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

// Decodes one input's records, which continue `entries` at `first`; checks
// each label against `label_count` and the order of each entry after the
// one before it.
std::optional<std::string> decode_entries(std::span<const std::uint8_t> records, std::size_t label_count,
                                          std::vector<StateEntry>& entries, std::size_t first) {
    for (std::size_t k = 0; k * ENTRY_BYTES < records.size(); ++k) {
        const std::uint8_t* record = records.data() + k * ENTRY_BYTES;
        const std::size_t n = first + k;
        StateEntry& entry = entries[n];
        entry.label = load_le<std::uint32_t>(record);
        entry.file_id = load_le<std::uint32_t>(record + 4);
        entry.size = load_le<std::uint64_t>(record + 8);
        std::memcpy(entry.digest.data(), record + 16, entry.digest.size());
        entry.place = load_le<std::uint32_t>(record + 48);
        if (entry.label >= label_count) return fmt::format("entry {} names label {}", n, entry.label);
        if (n > 0 && !entry_before(entries[n - 1], entry)) return fmt::format("entry {} is out of order", n);
    }
    return std::nullopt;
}

// Reads `length` bytes from `offset` of the state's bytes; false when they cannot be had.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The lengths of the two parts of the body, as the header gives them.
struct BodyLengths {
    std::uint64_t head = 0;
    std::uint64_t entries = 0;
};

// The header, checked against the file's `length`: what is read before
// the checksum holds allocates nothing.
std::expected<BodyLengths, std::string> read_header(std::uint64_t length, const ReadAt& read_at) {
    if (length < HEADER_BYTES + CHECKSUM_BYTES) return std::unexpected("not a state file");
    std::array<std::uint8_t, HEADER_BYTES> header{};
    if (!read_at(0, header)) return std::unexpected("the header cannot be read");
    if (std::memcmp(header.data(), MAGIC.data(), MAGIC.size()) != 0) return std::unexpected("not a state file");
    const auto version = load_le<std::uint32_t>(header.data() + MAGIC.size());
    if (version != FORMAT_VERSION) return std::unexpected(fmt::format("format version {}", version));
    const BodyLengths lengths{load_le<std::uint64_t>(header.data() + MAGIC.size() + 4),
                              load_le<std::uint64_t>(header.data() + MAGIC.size() + 12)};
    const std::uint64_t body_length = length - HEADER_BYTES - CHECKSUM_BYTES;
    if (lengths.head > body_length || lengths.entries != body_length - lengths.head) {
        return std::unexpected(fmt::format("a head of {} and entries of {} bytes in a file of {}", lengths.head,
                                           lengths.entries, length));
    }
    return lengths;
}

// Whether the last CHECKSUM_BYTES of the file are the SHA-256 of all
// before them, hashed in parts through one buffer the size of an entries' part.
std::expected<void, std::string> check_checksum(std::uint64_t length, const ReadAt& read_at) {
    const std::uint64_t hashed_length = length - CHECKSUM_BYTES;
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(hashed_length, ENTRIES_PER_READ * ENTRY_BYTES)));
    manifest::Sha256 hasher;
    bool hashed = hasher.begin();
    for (std::uint64_t offset = 0; offset < hashed_length;) {
        const auto part_length = std::min<std::uint64_t>(hashed_length - offset, buffer.size());
        const auto part = std::span(buffer).first(static_cast<std::size_t>(part_length));
        if (!read_at(offset, part)) return std::unexpected("the state cannot be read");
        hashed = hashed && hasher.update(part);
        offset += part.size();
    }
    std::array<std::uint8_t, CHECKSUM_BYTES> checksum{};
    if (!read_at(hashed_length, checksum)) return std::unexpected("the checksum cannot be read");
    const auto computed = hashed ? hasher.finish() : std::nullopt;
    if (!computed) return std::unexpected("the checksum cannot be computed");
    if (!std::equal(checksum.begin(), checksum.end(), computed->begin())) {
        return std::unexpected("checksum does not match");
    }
    return {};
}

// Every input's entry count, each no more than the entries' bytes hold and
// all of them exactly those bytes.
std::optional<std::string> check_entry_counts(std::span<const std::uint64_t> counts, std::uint64_t entry_bytes) {
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts) {
        if (count > entry_bytes / ENTRY_BYTES - total) return "entry counts are more than the file holds";
        total += count;
    }
    if (total * ENTRY_BYTES != entry_bytes) return "entry counts and the file disagree";
    return std::nullopt;
}

// Reads every input's entries, `counts[n]` for input n, from `offset` in
// parts straight into their vectors; a part ends where an input's entries end.
std::optional<std::string> read_entries(RebakeState& state, std::span<const std::uint64_t> counts,
                                        std::uint64_t offset, std::uint64_t entry_bytes, const ReadAt& read_at) {
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(entry_bytes, ENTRIES_PER_READ * ENTRY_BYTES)));
    for (std::size_t input = 0; input < counts.size(); ++input) {
        std::vector<StateEntry>& entries = state.inputs[input].entries;
        entries.resize(static_cast<std::size_t>(counts[input]));
        for (std::size_t decoded = 0; decoded < entries.size();) {
            const std::size_t records = std::min(entries.size() - decoded, buffer.size() / ENTRY_BYTES);
            const auto bytes = std::span(buffer).first(records * ENTRY_BYTES);
            if (!read_at(offset, bytes)) return "the entries cannot be read";
            if (auto error = decode_entries(bytes, state.labels.size(), entries, decoded)) return error;
            decoded += records;
            offset += bytes.size();
        }
    }
    return std::nullopt;
}

// The state from its `length` bytes, read by `read_at`: the header, then
// the checksum over the whole file, and only then the head and the
// entries, whose counts and lengths are each bounded by the file's length.
std::expected<RebakeState, std::string> decode_state(std::uint64_t length, const ReadAt& read_at) {
    PAK_TRY_ASSIGN(const BodyLengths lengths, read_header(length, read_at));
    PAK_TRY(check_checksum(length, read_at));
    std::vector<std::uint8_t> head(static_cast<std::size_t>(lengths.head));
    if (!read_at(HEADER_BYTES, head)) return std::unexpected("the head cannot be read");
    std::vector<std::uint64_t> counts;
    PAK_TRY_ASSIGN(RebakeState state, decode_head(head, lengths.entries / ENTRY_BYTES, counts));
    head = {};
    if (auto error = check_entry_counts(counts, lengths.entries)) return std::unexpected(std::move(*error));
    if (auto error = read_entries(state, counts, HEADER_BYTES + lengths.head, lengths.entries, read_at)) {
        return std::unexpected(std::move(*error));
    }
    return state;
}

}  // namespace

std::optional<InputStat> stat_input(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return InputStat{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim)};
}

std::vector<std::uint8_t> encode_rebake_state(const RebakeState& state) {
    std::size_t entries = 0;
    for (const StateInput& input : state.inputs) entries += input.entries.size();
    ByteWriter writer(HEADER_BYTES + 4096);
    writer.append(std::span(reinterpret_cast<const std::uint8_t*>(MAGIC.data()), MAGIC.size()));
    writer.u32(FORMAT_VERSION).u64(0).u64(0);  // the two lengths, set below
    writer.u32(state.schema).u32(state.boot_landblock).u64(state.shard_count).u64(state.boot_cover_count);
    writer.u64(state.distinct_shard_count);
    writer.u8(state.source_date_epoch ? 1 : 0).put_le(state.source_date_epoch.value_or(0));
    writer.u32(static_cast<std::uint32_t>(state.labels.size()));
    for (const std::string& label : state.labels) put_text(writer, label);
    writer.u32(static_cast<std::uint32_t>(state.outputs.size()));
    for (const StateOutputFile& file : state.outputs) {
        put_text(writer, file.path);
        writer.u64(file.size).append(file.digest);
    }
    writer.u32(static_cast<std::uint32_t>(state.link_directories.size()));
    for (const StateDirectory& directory : state.link_directories) {
        put_text(writer, directory.name);
        writer.u64(directory.inode).put_le(directory.modified_ns).put_le(directory.changed_ns);
    }
    writer.u32(static_cast<std::uint32_t>(state.boot_files.size()));
    for (const BootPackFile& file : state.boot_files) {
        put_text(writer, file.label);
        const std::uint8_t flags = (file.kept ? BOOT_FILE_KEPT : 0) | (file.digest ? BOOT_FILE_HELD : 0);
        writer.u32(file.file_id).u8(flags).append(file.digest.value_or(manifest::Digest32{}));
    }
    writer.u32(static_cast<std::uint32_t>(state.inputs.size()));
    for (const StateInput& input : state.inputs) {
        writer.u8(static_cast<std::uint8_t>(input.role)).u8(input.stat_trusted ? 1 : 0).u32(input.iteration);
        writer.u64(input.stat.device).u64(input.stat.inode).u64(input.stat.size);
        writer.put_le(input.stat.modified_ns).put_le(input.stat.changed_ns);
        writer.u64(input.entries.size());
    }
    const std::size_t head_length = writer.size() - HEADER_BYTES;
    std::vector<std::uint8_t> bytes = std::move(writer).take();
    // The records, most of the file, in room made once: appended field by
    // field they cost a re-bake some 30 ms at a million entries.
    static_assert(std::endian::native == std::endian::little, "the records are stored as the host holds them");
    std::size_t at = bytes.size();
    bytes.reserve(at + entries * ENTRY_BYTES + CHECKSUM_BYTES);
    bytes.resize(at + entries * ENTRY_BYTES);
    for (const StateInput& input : state.inputs) {
        for (const StateEntry& entry : input.entries) {
            std::uint8_t* record = bytes.data() + at;
            std::memcpy(record, &entry.label, 4);
            std::memcpy(record + 4, &entry.file_id, 4);
            std::memcpy(record + 8, &entry.size, 8);
            std::memcpy(record + 16, entry.digest.data(), entry.digest.size());
            std::memcpy(record + 48, &entry.place, 4);
            at += ENTRY_BYTES;
        }
    }
    put_le_at<std::uint64_t>(bytes, MAGIC.size() + 4, head_length);
    put_le_at<std::uint64_t>(bytes, MAGIC.size() + 12, bytes.size() - HEADER_BYTES - head_length);
    const manifest::Digest32 checksum = manifest::Sha256().digest(bytes);
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
}

std::expected<RebakeState, std::string> decode_rebake_state(std::span<const std::uint8_t> bytes) {
    return decode_state(bytes.size(), [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
        // An empty part may have no buffer at all, which memcpy must not be given.
        if (!into.empty()) std::memcpy(into.data(), bytes.data() + offset, into.size());
        return true;
    });
}

std::expected<RebakeState, std::string> read_rebake_state_from(int fd, std::uint64_t length) {
    // Read in parts, the state would come from a cold disk one readahead
    // window at a time; asked for whole, its blocks are fetched side by
    // side. 46 MB at a million entries: 115 ms that way, 50 ms this way.
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
    return decode_state(length, [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        return static_cast<bool>(read_exact_at(fd, into, offset));
    });
}

std::expected<RebakeState, std::string> read_rebake_state(const OutputDirectory& output) {
    const auto file = [&]() -> std::expected<OpenedFile, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY_ASSIGN(OpenedFile opened, open_regular_file_at(root, REBAKE_STATE_FILE));
        if (opened.length > MAX_REBAKE_STATE_BYTES) return std::unexpected(IoError::other("larger than any state"));
        return opened;
    }();
    if (!file) return std::unexpected(file.error().display());
    return read_rebake_state_from(file->fd.get(), file->length);
}

IoResult write_rebake_state(const OutputDirectory& output, const RebakeState& state) {
    const std::vector<std::uint8_t> bytes = encode_rebake_state(state);
    PAK_TRY_ASSIGN(const int root, output.root(false));
    return output.replace_file(root, REBAKE_STATE_FILE, bytes);
}

IoResult remove_rebake_state(const OutputDirectory& output) {
    PAK_TRY_ASSIGN(const int root, output.root(false));
    auto removed = remove_file_at(root, REBAKE_STATE_FILE);
    // A directory at the name is no state either: it can never be read as one.
    if (!removed && (removed.error().is_os(ENOENT) || removed.error().is_os(EISDIR))) return {};
    return removed;
}

}  // namespace pak::tools

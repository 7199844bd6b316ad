#include "rebake_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"
#include "common/try.hpp"
#include "output_layout.hpp"

namespace pak::tools {
namespace {

constexpr std::string_view MAGIC = "pak-slice state\n";
constexpr std::uint32_t FORMAT_VERSION = 1;
constexpr std::size_t HEADER_BYTES = 16 + 4 + 8;
constexpr std::size_t CHECKSUM_BYTES = 32;
// The smallest encoding of an entry, a label, an output file and an input:
// what bounds each count by the bytes left to hold it.
constexpr std::uint64_t ENTRY_BYTES = 4 + 4 + 8 + 32;
constexpr std::uint64_t MIN_LABEL_BYTES = 2;
constexpr std::uint64_t MIN_OUTPUT_BYTES = 2 + 8 + 32;
constexpr std::size_t MAX_TEXT_BYTES = 4096;

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The length goes first, in two bytes, and there is no terminator. BodyReader::text() is its
// counterpart.
void put_text(ByteWriter& writer, std::string_view text) {
    writer.u16(static_cast<std::uint16_t>(text.size()));
    writer.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads the fields of the body one after another and keeps the first error,
// named after the field that met it.
class BodyReader {
public:
    // Keeps a view of the bytes, not a copy of its own making: the head has to stay alive while
    // fields are read.
    explicit BodyReader(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

    template <class T>
    T read(const char* field) {
        // After the first error each read gives zero and the position stays put. Callers can
        // therefore read a row of fields without checks, and test error() only before they loop on
        // a value or judge it.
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
        // The second test keeps the copy below inside the buffer. A length of 10 with 6 bytes left
        // is an error, and no partial text is returned.
        if (length > MAX_TEXT_BYTES || cursor_.remaining() < length) {
            fail(fmt::format("{} of {} bytes does not fit", field, length));
            return {};
        }
        // Taken before skip(), which moves the position past the text.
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
        // Copied as it stands: a digest is a row of bytes and has no byte order to convert.
        std::memcpy(digest.data(), cursor_.bytes().data() + cursor_.position(), digest.size());
        cursor_.skip(digest.size());
        return digest;
    }

    // A count of records of at least `record_bytes` each, no more than the bytes left hold.
    template <class T>
    T count(const char* field, std::uint64_t record_bytes) {
        const T value = read<T>(field);
        // Divides instead of multiplying, so a huge count cannot overflow the comparison. A
        // refused count comes back as zero, and the loop that uses it does not run.
        if (!error_ && value > cursor_.remaining() / record_bytes) {
            fail(fmt::format("{} {} is more than the file holds", field, value));
            return T{};
        }
        return value;
    }

    void fail(std::string message) {
        // Later failures are often only results of the first one, such as an empty label that then
        // seems out of order, so they are dropped.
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
    // The two fixed files are matched whole. Anything else must be exactly one name below the
    // catalog directory: a further slash, a dot name or an embedded zero byte is refused, so a
    // path taken from the state cannot lead out of the release.
    if (path == MANIFEST_FILE || path == BOOT_PACK_FILE) return true;
    const std::string prefix = std::string(CATALOG_DIRECTORY) + "/";
    if (!path.starts_with(prefix)) return false;
    const std::string_view name = path.substr(prefix.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A strict order by label index, then id. Two entries with the same label and id are not before
// one another, so decode_entries() refuses duplicates as well.
bool entry_before(const StateEntry& a, const StateEntry& b) {
    return a.label != b.label ? a.label < b.label : a.file_id < b.file_id;
}

void read_input(BodyReader& reader, std::size_t label_count, StateInput& input) {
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
    const auto count = reader.count<std::uint64_t>("entry count", ENTRY_BYTES);
    if (reader.error()) return;
    input.entries.resize(count);
    for (std::uint64_t n = 0; n < count && !reader.error(); ++n) {
        StateEntry& entry = input.entries[n];
        entry.label = reader.read<std::uint32_t>("entry label");
        entry.file_id = reader.read<std::uint32_t>("entry file id");
        entry.size = reader.read<std::uint64_t>("entry size");
        entry.digest = reader.digest("entry digest");
        if (entry.label >= label_count) reader.fail(fmt::format("entry {} names label {}", n, entry.label));
        if (n > 0 && !entry_before(input.entries[n - 1], entry)) {
            reader.fail(fmt::format("entry {} is out of order", n));
        }
    }
}

}  // namespace

std::optional<InputStat> stat_input(const std::filesystem::path& path) {
    struct stat status {};
    // Follows symbolic links, so an input given as a link is judged by the file it leads to. Any
    // failure gives no value, which callers treat as an input that has to be read.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return InputStat{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim)};
}

std::vector<std::uint8_t> encode_rebake_state(const RebakeState& state) {
    std::size_t entries = 0;
    for (const StateInput& input : state.inputs) entries += input.entries.size();
    ByteWriter writer(HEADER_BYTES + entries * ENTRY_BYTES + 4096);
    writer.append(std::span(reinterpret_cast<const std::uint8_t*>(MAGIC.data()), MAGIC.size()));
    writer.u32(FORMAT_VERSION).u64(0);  // the body's length, set below

    writer.u32(state.schema).u32(state.boot_landblock).u64(state.shard_count).u64(state.boot_cover_count);
    writer.u8(state.source_date_epoch ? 1 : 0).put_le(state.source_date_epoch.value_or(0));
    writer.u32(static_cast<std::uint32_t>(state.labels.size()));
    for (const std::string& label : state.labels) put_text(writer, label);
    writer.u32(static_cast<std::uint32_t>(state.outputs.size()));
    for (const StateOutputFile& file : state.outputs) {
        put_text(writer, file.path);
        writer.u64(file.size).append(file.digest);
    }
    writer.u32(static_cast<std::uint32_t>(state.inputs.size()));
    for (const StateInput& input : state.inputs) {
        writer.u8(static_cast<std::uint8_t>(input.role)).u8(input.stat_trusted ? 1 : 0).u32(input.iteration);
        writer.u64(input.stat.device).u64(input.stat.inode).u64(input.stat.size);
        writer.put_le(input.stat.modified_ns).put_le(input.stat.changed_ns);
        writer.u64(input.entries.size());
        for (const StateEntry& entry : input.entries) {
            writer.u32(entry.label).u32(entry.file_id).u64(entry.size).append(entry.digest);
        }
    }
    std::vector<std::uint8_t> bytes = std::move(writer).take();
    put_le_at<std::uint64_t>(bytes, MAGIC.size() + 4, bytes.size() - HEADER_BYTES);
    const manifest::Digest32 checksum = manifest::Sha256().digest(bytes);
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
}

std::expected<RebakeState, std::string> decode_rebake_state(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < HEADER_BYTES + CHECKSUM_BYTES ||
        std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0) {
        return std::unexpected("not a state file");
    }
    ByteCursor header(bytes.subspan(MAGIC.size(), HEADER_BYTES - MAGIC.size()));
    const std::uint32_t version = header.read_le<std::uint32_t>().value_or(0);
    const std::uint64_t body_length = header.read_le<std::uint64_t>().value_or(UINT64_MAX);
    if (version != FORMAT_VERSION) return std::unexpected(fmt::format("format version {}", version));
    if (body_length != bytes.size() - HEADER_BYTES - CHECKSUM_BYTES) {
        return std::unexpected(fmt::format("body of {} bytes in a file of {}", body_length, bytes.size()));
    }
    const auto covered = bytes.first(bytes.size() - CHECKSUM_BYTES);
    const manifest::Digest32 checksum = manifest::Sha256().digest(covered);
    if (!std::equal(checksum.begin(), checksum.end(), bytes.end() - CHECKSUM_BYTES)) {
        return std::unexpected("checksum does not match");
    }

    BodyReader reader(covered.subspan(HEADER_BYTES));
    RebakeState state;
    state.schema = reader.read<std::uint32_t>("schema");
    state.boot_landblock = reader.read<std::uint32_t>("boot landblock");
    state.shard_count = reader.read<std::uint64_t>("shard count");
    state.boot_cover_count = reader.read<std::uint64_t>("boot cover count");
    const auto has_epoch = reader.read<std::uint8_t>("stamp presence");
    const auto epoch = reader.read<std::int64_t>("stamp");
    if (has_epoch > 1) reader.fail("stamp presence out of range");
    if (has_epoch == 1) state.source_date_epoch = epoch;
    const auto label_count = reader.count<std::uint32_t>("label count", MIN_LABEL_BYTES);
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
    const auto input_count = reader.read<std::uint32_t>("input count");
    if (input_count > INPUT_ROLE_COUNT) reader.fail(fmt::format("{} inputs", input_count));
    for (std::uint32_t n = 0; n < input_count && !reader.error(); ++n) {
        StateInput& input = state.inputs.emplace_back();
        read_input(reader, state.labels.size(), input);
        if (n > 0 && !reader.error() && state.inputs[n - 1].role >= input.role) reader.fail("inputs out of order");
    }
    if (!reader.error() && reader.remaining() != 0) reader.fail("bytes after the last input");
    if (reader.error()) return std::unexpected(*reader.error());
    return state;
}

std::expected<RebakeState, std::string> read_rebake_state(const OutputDirectory& output) {
    const auto bytes = [&]() -> std::expected<std::vector<std::uint8_t>, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY_ASSIGN(const EntryStatus status, status_at(root, REBAKE_STATE_FILE));
        if (status.kind == EntryStatus::Kind::Missing) return std::unexpected(IoError::from_errno(ENOENT));
        if (status.size > MAX_REBAKE_STATE_BYTES) return std::unexpected(IoError::other("larger than any state"));
        return read_file_of_length_at(root, REBAKE_STATE_FILE, status.size);
    }();
    if (!bytes) return std::unexpected(bytes.error().display());
    return decode_rebake_state(*bytes);
}

IoResult write_rebake_state(const OutputDirectory& output, const RebakeState& state) {
    // Encoded before the directory is touched, so the file is handed over complete and in one
    // piece.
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

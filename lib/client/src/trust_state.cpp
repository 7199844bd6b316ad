#include "client/trust_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/quoted.hpp"
#include "manifest/release.hpp"

namespace pak::client {
namespace {

// Far more keys than a client trusts; a larger file is not a state file.
constexpr std::uint64_t STATE_FILE_LIMIT = 64 * 1024;
constexpr std::size_t KEY_ID_DIGITS = 16;

std::unexpected<ClientError> state_error(const std::filesystem::path& path, std::string message) {
    return std::unexpected(ClientError::of(ClientError::Kind::Setting,
                                           fmt::format("trust state {}: {}", quote_path(path.native()), message)));
}

bool is_key_id(std::string_view text) {
    return text.size() == KEY_ID_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::optional<std::uint64_t> sequence_of(std::string_view text) {
    std::uint64_t sequence = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
    if (text.empty() || text.front() == '0' || error != std::errc() || end != text.data() + text.size() ||
        sequence > manifest::MAX_RELEASE_SEQUENCE) {
        return std::nullopt;
    }
    return sequence;
}

// A key id as the file keeps it, in all 16 digits, and as it is shown
// (signing::key_id_text), without leading zeros.
std::string file_key_id(std::string_view shown) { return fmt::format("{:0>{}}", shown, KEY_ID_DIGITS); }

std::string shown_key_id(std::string_view in_file) {
    return std::string(in_file.substr(std::min(in_file.find_first_not_of('0'), KEY_ID_DIGITS - 1)));
}

std::filesystem::path parent_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<TrustState, ClientError> TrustState::load(const std::filesystem::path& path) {
    TrustState state(path);
    auto directory = open_directory(parent_of(path));
    if (!directory) return state_error(path, "cannot open its directory: " + directory.error().display());
    auto opened = open_regular_file_at(directory->get(), path.filename().native());
    if (!opened && opened.error().is_os(ENOENT)) return state;
    if (!opened) return state_error(path, opened.error().display());
    if (opened->length > STATE_FILE_LIMIT) {
        return state_error(path, fmt::format("{} bytes, more than the {} a trust state may have", opened->length,
                                             STATE_FILE_LIMIT));
    }
    auto bytes = read_file_of_length_at(directory->get(), path.filename().native(), opened->length);
    if (!bytes) return state_error(path, bytes.error().display());
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    for (std::size_t line = 1; !text.empty(); ++line) {
        const auto end = text.find('\n');
        const std::string_view entry = text.substr(0, end);
        const auto space = entry.find(' ');
        const std::string_view key_id = entry.substr(0, space);
        const auto sequence = space == std::string_view::npos ? std::nullopt : sequence_of(entry.substr(space + 1));
        if (end == std::string_view::npos || !is_key_id(key_id) || !sequence) {
            return state_error(path, fmt::format("line {} is not a key id and a sequence", line));
        }
        if (!state.highest_.emplace(shown_key_id(key_id), *sequence).second) {
            return state_error(path, fmt::format("line {} names key {} again", line, key_id));
        }
        text.remove_prefix(end + 1);
    }
    return state;
}

std::uint64_t TrustState::highest(std::string_view key_id) const {
    const auto found = highest_.find(key_id);
    return found == highest_.end() ? 0 : found->second;
}

std::expected<void, ClientError> TrustState::remember(std::string_view key_id, std::uint64_t sequence) {
    auto [found, fresh] = highest_.try_emplace(std::string(key_id), sequence);
    if (!fresh) {
        if (found->second >= sequence) return {};
        found->second = sequence;
    }
    return save();
}

std::expected<void, ClientError> TrustState::save() const {
    std::string text;
    for (const auto& [key_id, sequence] : highest_) {
        fmt::format_to(std::back_inserter(text), "{} {}\n", file_key_id(key_id), sequence);
    }
    auto directory = open_directory(parent_of(path_));
    if (!directory) return state_error(path_, "cannot open its directory: " + directory.error().display());
    // The process id keeps two clients' temporary names apart.
    const std::string temporary = fmt::format(".{}.{}", path_.filename().native(), ::getpid());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = replace_file_at(directory->get(), temporary, directory->get(), path_.filename().native(), bytes);
        !written) {
        return state_error(path_, "cannot write: " + written.error().display());
    }
    return {};
}

}  // namespace pak::client

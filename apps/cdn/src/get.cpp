#include "get.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "client/client.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "trust.hpp"

namespace pak::cdn {
namespace {

std::expected<void, std::string> write_bytes(std::FILE* stream, const client::Bytes& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (std::fflush(stream) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, std::string> write_file(const std::string& path, const client::Bytes& bytes) {
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) return std::unexpected(fmt::format("create {}: {}", quote_path(path), std::strerror(errno)));
    auto written = write_bytes(stream, bytes);
    const bool closed = std::fclose(stream) == 0;
    if (!written) return std::unexpected(fmt::format("write {}: {}", quote_path(path), written.error()));
    if (!closed) return std::unexpected(fmt::format("write {}: {}", quote_path(path), std::strerror(errno)));
    return {};
}

}  // namespace

CdnResult<void> run_get(const GetOptions& options) {
    PAK_TRY_ASSIGN(const client::TrustOptions trust, trust_options(options.trust));
    PAK_TRY_ASSIGN(auto source, client::open_source(options.source, {options.http, options.endpoint}));
    PAK_TRY_ASSIGN(auto client, client::Client::open(std::move(source), trust));
    PAK_TRY_ASSIGN(const client::Bytes bytes, client.get(client::EntryKey{options.label, options.file_id}));
    if (options.output.empty()) {
        auto written = write_bytes(stdout, bytes);
        if (!written) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Io,
                                                                     "write standard output: " + written.error()));
        return {};
    }
    auto written = write_file(options.output, bytes);
    if (!written) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Io, written.error()));
    return {};
}

}  // namespace pak::cdn

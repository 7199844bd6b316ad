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

using client::ClientError;

// The last call's failure, of a stream the caller names.
std::unexpected<ClientError> os_failure() {
    // Reads errno, so it must run before any other call that could change it.
    return std::unexpected(ClientError::of(ClientError::Kind::Io, std::strerror(errno)));
}

std::expected<void, ClientError> write_bytes(std::FILE* stream, const client::Bytes& bytes) {
    // An empty entry skips fwrite, as its data pointer may be null. A short write counts as a
    // failure.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) return os_failure();
    // Buffered bytes may fail only now, and standard output is not closed here, so the flush is
    // what reveals it.
    if (std::fflush(stream) != 0) return os_failure();
    return {};
}

std::expected<void, ClientError> write_file(const std::string& path, const client::Bytes& bytes) {
    const auto named = [&](std::string_view step, ClientError error) {
        return std::unexpected(std::move(error).about(quote_path(path)).within(step));
    };
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) return named("create ", os_failure().error());
    auto written = write_bytes(stream, bytes);
    // Closes before looking at the result, so the stream is released either way; the write error
    // was already captured and outlives a changed errno.
    const bool closed = std::fclose(stream) == 0;
    if (!written) return named("write ", std::move(written.error()));
    if (!closed) return named("write ", os_failure().error());
    return {};
}

}  // namespace

CdnResult<void> run_get(const GetOptions& options) {
    PAK_TRY_ASSIGN(const client::TrustOptions trust, trust_options(options.trust));
    PAK_TRY_ASSIGN(auto source, client::open_source(options.source, {options.http, options.endpoint}));
    PAK_TRY_ASSIGN(auto client, client::Client::open(std::move(source), trust));
    PAK_TRY(remember_release(options.trust, client.release()));
    PAK_TRY_ASSIGN(const client::Bytes bytes, client.get(client::EntryKey{options.label, options.file_id}));
    if (options.output.empty()) {
        auto written = write_bytes(stdout, bytes);
        if (!written) return std::unexpected(std::move(written.error()).within("write standard output: "));
        return {};
    }
    return write_file(options.output, bytes);
}

}  // namespace pak::cdn

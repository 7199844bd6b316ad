#include "release_step.hpp"

#include <ctime>
#include <fmt/format.h>

#include "client/directory_source.hpp"
#include "client/release_writer.hpp"
#include "common/try.hpp"
#include "signing/key_file.hpp"
#include "signing/keys.hpp"

namespace pak::tools {

ToolResult<void> open_signing_key(PakSliceOptions& options) {
    if (!options.sign_key) return {};
    auto key = signing::load_secret_key(*options.sign_key, options.sign_password_file);
    if (!key) return std::unexpected(ToolError::validation(key.error()));
    // Held through a shared pointer to const, so copies of the options can refer to one key object
    // instead of duplicating the secret.
    options.signing_key = std::make_shared<const signing::SecretKey>(std::move(*key));
    return {};
}

namespace {

client::ReleaseTiming timing_of(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch,
                                const ReleaseSigning& signing) {
    const std::int64_t signed_at = source_date_epoch.value_or(static_cast<std::int64_t>(std::time(nullptr)));
    return {signed_at, options.sign_expires_in_days, signing.served_sequence};
}

ToolResult<std::unique_ptr<client::DirectorySource>> open_output(const PakSliceOptions& options) {
    auto directory = client::DirectorySource::open(options.output.native());
    if (!directory) return std::unexpected(ToolError::validation(directory.error().display()));
    return std::move(*directory);
}

void report_signed(const PakSliceOptions& options, const manifest::Release& release) {
    fmt::print("pak-slice: signed release {} with key {}, expires {}\n", release.sequence,
               signing::key_id_text(options.signing_key->key_id()), release.expires);
}

ToolResult<void> remove_stale_fixed_release(client::DirectorySource& directory, bool signed_immutable) {
    auto stale = client::remove_stale_release(directory);
    if (!stale) return std::unexpected(ToolError::validation(fmt::format("release: {}", stale.error().display())));
    if (*stale != client::StaleRelease::Removed) return {};
    if (signed_immutable) {
        fmt::print(stderr, "pak-slice: removed release.json and release.json.minisig: they no longer match this "
                           "bake, whose signed release is the one manifest.json names\n");
    } else {
        fmt::print(stderr, "pak-slice: removed release.json and release.json.minisig: they no longer match this "
                           "bake; sign it again (pak-cdn sign, or pak-slice --sign-key)\n");
    }
    return {};
}

}  // namespace

ReleaseSigning begin_signing(const PakSliceOptions& options) {
    ReleaseSigning signing;
    if (!options.signing_key) return signing;
    if (auto directory = client::DirectorySource::open(options.output.native())) {
        signing.served_sequence = client::served_release_sequence(**directory);
    }
    return signing;
}

ToolResult<void> sign_before_switch(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch,
                                    manifest::ManifestV2& manifest, ReleaseSigning& signing) {
    if (!options.signing_key || options.layout != manifest::StoreLayout::Immutable) return {};
    PAK_TRY_ASSIGN(auto directory, open_output(options));
    manifest.release.reset();
    const std::string text = manifest::to_json(manifest);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = client::write_immutable_release(*directory, bytes, *options.signing_key,
                                                   timing_of(options, source_date_epoch, signing));
    if (!written) return std::unexpected(ToolError::validation(fmt::format("signing: {}", written.error().display())));
    manifest.release = std::move(written->pointer);
    signing.signed_before_switch = std::move(written->release);
    return {};
}

ToolResult<void> finish_release(const PakSliceOptions& options, const std::optional<std::int64_t>& source_date_epoch,
                                const ReleaseSigning& signing) {
    PAK_TRY_ASSIGN(auto directory, open_output(options));
    if (signing.signed_before_switch) {
        report_signed(options, *signing.signed_before_switch);
        return remove_stale_fixed_release(*directory, true);
    }
    if (options.signing_key) {
        auto release = client::sign_release(*directory, *options.signing_key,
                                            timing_of(options, source_date_epoch, signing));
        if (!release) return std::unexpected(ToolError::validation(fmt::format("signing: {}", release.error().display())));
        report_signed(options, *release);
        return {};
    }
    return remove_stale_fixed_release(*directory, false);
}

}  // namespace pak::tools

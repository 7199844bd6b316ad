#include "sign.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "client/directory_source.hpp"
#include "client/release_writer.hpp"
#include "client/store_layout.hpp"
#include "common/file_io.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "signing/key_file.hpp"

namespace pak::cdn {

CdnResult<bool> run_sign(const SignOptions& options) {
    if (client::is_url(options.directory)) return refused("sign works on a directory, not on a URL");
    auto signed_at = client::signing_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!signed_at) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Setting, signed_at.error()));
    // The password is asked for before the lock is taken: a bake need not wait for a person.
    std::optional<std::filesystem::path> password_file;
    if (!options.password_file.empty()) password_file = options.password_file;
    auto key = signing::load_secret_key(options.key, password_file, "--sign-password-file");
    if (!key) return std::unexpected(client::ClientError::of(client::ClientError::Kind::Setting, key.error()));

    const auto lock = lock_directory(options.directory);
    if (!lock) {
        if (lock.error().is_os(EWOULDBLOCK)) {
            return refused(
                fmt::format("output dir {} is in use by another bake, prune or sign", quote_path(options.directory)));
        }
        return refused(fmt::format("cannot lock {}: {}", quote_path(options.directory), lock.error().display()));
    }
    PAK_TRY_ASSIGN(auto directory, client::DirectorySource::open(options.directory));
    auto release = client::sign_release(*directory, *key, {*signed_at, options.expires_in_days}, options.sequence);
    if (!release) return std::unexpected(std::move(release.error()).within("nothing signed: "));
    fmt::print("sign: release {} of {} signed by key {}, expires {}\n", release->sequence, options.directory,
               signing::key_id_text(key->key_id()), release->expires);
    return true;
}

}  // namespace pak::cdn

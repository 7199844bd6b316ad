#pragma once

// Keys made by the real minisign and the small steps of the signed release
// tests: signing a store, reading its release, damaging a file.

#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdn_testing.hpp"
#include "manifest/release.hpp"
#include "signing/key_file.hpp"

namespace pak::cdn::testing {

using tools::testing::slurp;

inline bool has_line(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

inline std::string hex_of_file(const fs::path& path) {
    const std::string text = slurp(path);
    return manifest::to_hex(manifest::Sha256().digest(Bytes(text.begin(), text.end())));
}

// Runs a shell command line (for minisign, which reads passwords from
// standard input); its exit status.
inline int shell(const std::string& command) {
    const int status = std::system(fmt::format("{} >/dev/null 2>&1", command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key pair made by minisign without a password: DIR/NAME.pub and DIR/NAME.key.
struct KeyPair {
    fs::path public_key;
    fs::path secret_key;
    std::string key_id;

    static KeyPair make(const fs::path& directory, const std::string& name) {
        KeyPair pair{directory / (name + ".pub"), directory / (name + ".key"), ""};
        if (shell(fmt::format("minisign -G -W -p '{}' -s '{}'", pair.public_key.string(), pair.secret_key.string())) != 0) {
            throw std::runtime_error("minisign -G failed");
        }
        pair.key_id = signing::key_id_text(signing::load_public_key(pair.public_key).value().key_id);
        return pair;
    }

    // The base64 line of the public key, as --trusted-key-string takes it.
    std::string base64() const {
        const std::string text = slurp(public_key);
        const auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    }
};

// Runs a command without the harness's time limit: deriving an encrypted
// key (scrypt over a gigabyte) can take longer than that on a loaded machine.
inline RunResult run_unlimited(const std::string& binary, const std::vector<std::string>& args, const fs::path& scratch) {
    std::string command = "'" + binary + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    const int status = std::system(fmt::format("{} >'{}' 2>'{}'", command, (scratch / "out").string(),
                                               (scratch / "err").string()).c_str());
    return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(scratch / "out"), slurp(scratch / "err")};
}

inline bool minisign_accepts(const fs::path& store, const KeyPair& key) {
    return shell(fmt::format("minisign -V -m '{}' -p '{}'", (store / "release.json").string(), key.public_key.string())) == 0;
}

inline RunResult run_with_epoch(const std::vector<std::string>& args, const std::string& epoch) {
    return tools::testing::run_binary(pak_cdn_binary(), args, fs::current_path(),
                                      [&] { ::setenv("SOURCE_DATE_EPOCH", epoch.c_str(), 1); });
}

inline RunResult sign_store(const fs::path& store, const KeyPair& key, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"sign", "--key", key.secret_key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(store.string());
    return run_pak_cdn(args);
}

inline manifest::Release release_of(const fs::path& store) {
    const std::string text = slurp(store / "release.json");
    return manifest::parse_release(Bytes(text.begin(), text.end())).value();
}

inline void flip_byte(const fs::path& path, std::size_t offset) {
    std::string bytes = slurp(path);
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
    write_bytes(path, bytes);
}

inline std::vector<std::string> listed_paths(const manifest::Release& release) {
    std::vector<std::string> paths;
    for (const auto& file : release.files) paths.push_back(file.path);
    return paths;
}

}  // namespace pak::cdn::testing

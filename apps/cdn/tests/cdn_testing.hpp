#pragma once

// Bakes small stores with the real pak-slice, serves them with a real web
// server on 127.0.0.1, and runs the real pak-cdn against them.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::cdn::testing {

namespace fs = std::filesystem;
using tools::testing::Bytes;
using tools::testing::RunResult;

inline std::string pak_cdn_binary() {
    if (const char* path = std::getenv("PAK_CDN_BIN")) return path;
#ifdef PAK_CDN_DEFAULT_BIN
    return PAK_CDN_DEFAULT_BIN;
#else
    return "pak-cdn";
#endif
}

inline RunResult run_pak_cdn(const std::vector<std::string>& args) {
    return tools::testing::run_binary(pak_cdn_binary(), args);
}

// Bakes the inputs into `out` with the given schema; the bake must succeed.
inline void bake(const std::vector<std::string>& inputs, const fs::path& out, int schema = 2) {
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--output", out.string(), "--manifest-version", std::to_string(schema)});
    const RunResult result = tools::testing::run_pak_slice(args);
    if (result.status != 0) throw std::runtime_error("bake failed: " + result.err);
}

inline std::vector<std::string> world_inputs(const tools::testing::TestWorld& world) {
    return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", world.cell,
            "--eor-local", world.local};
}

// Where a bake puts the shard of `bytes`.
inline std::string shard_path(const Bytes& bytes, int schema = 2) {
    const std::string hex = manifest::to_hex(manifest::Sha256().digest(bytes));
    if (schema == 1) return "shards/" + hex + ".bin";
    return "shards/" + hex.substr(0, 2) + "/" + hex.substr(0, 32) + ".bin";
}

// A copy of a store with its links as links.
inline void copy_store(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string python_binary() {
    // Debian's python3: the one scripts/setup.sh installs.
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// A Python test server on 127.0.0.1 at a port it chose itself and printed
// on its first line; stopped by its PID when the value goes.
class ScriptServer {
public:
    ScriptServer(const std::string& script, const std::vector<std::string>& arguments) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        std::vector<std::string> args = {python_binary(), script};
        args.insert(args.end(), arguments.begin(), arguments.end());
        process_ = fork();
        if (process_ == 0) {
            dup2(pipe_ends[1], 1);
            close(pipe_ends[0]);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        port_ = read_port(pipe_ends[0]);
        close(pipe_ends[0]);
    }

    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    ~ScriptServer() {
        if (process_ <= 0) return;
        kill(process_, SIGTERM);
        waitpid(process_, nullptr, 0);
    }

    // "http://127.0.0.1:PORT", or "" when the server did not start.
    std::string origin() const { return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_); }

private:
    // The first line the server prints, waiting at most ten seconds for it.
    static int read_port(int descriptor) {
        std::string line;
        pollfd waiting{descriptor, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&waiting, 1, 10000) == 1) {
            char buffer[64];
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count <= 0) break;
            line.append(buffer, static_cast<std::size_t>(count));
        }
        return std::atoi(line.c_str());
    }

    pid_t process_ = -1;
    int port_ = 0;
};

// A web server serving `directory`. `manifest_mode` ("404", "short",
// "garbage") makes it answer badly for manifest.json; `options` are
// serve_store.py's (faults for any file, flaky answers, required headers and
// queries).
class StoreServer {
public:
    explicit StoreServer(const fs::path& directory, const std::string& manifest_mode = "")
        : StoreServer(directory, manifest_mode.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"--manifest", manifest_mode}) {}

    StoreServer(const fs::path& directory, std::vector<std::string> options)
        : server_(PAK_CDN_TEST_SERVER, with_directory(directory, std::move(options))) {}

    // The base URL, or "" when the server did not start.
    std::string url() const { return server_.origin().empty() ? "" : server_.origin() + "/"; }

private:
    static std::vector<std::string> with_directory(const fs::path& directory, std::vector<std::string> options) {
        options.insert(options.begin(), directory.string());
        return options;
    }

    ScriptServer server_;
};

// The test world of the pak-slice tests, baked on demand.
struct BakedWorld {
    tools::testing::TempDir directory;
    tools::testing::TestWorld world = tools::testing::write_test_world(directory.path());

    fs::path bake_schema(int schema) {
        const fs::path out = directory / fmt::format("baked-v{}", schema);
        if (!fs::exists(out)) bake(world_inputs(world), out, schema);
        return out;
    }

    // A fresh copy of the baked store, free to damage.
    fs::path store(int schema, const std::string& name = "store") {
        const fs::path copy = directory / name;
        fs::remove_all(copy);
        copy_store(bake_schema(schema), copy);
        return copy;
    }

    // Distinct contents by digest: one shard file each.
    std::map<std::string, std::uint64_t> shard_sizes() const {
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [key, content] : world.entries) sizes[manifest::sha256_hex(content)] = content.size();
        return sizes;
    }

    std::uint64_t distinct_shard_bytes() const {
        std::uint64_t bytes = 0;
        for (const auto& [digest, size] : shard_sizes()) bytes += size;
        return bytes;
    }

    std::size_t distinct_shards() const { return shard_sizes().size(); }

    // The inputs of the test world with one cell changed: a new shard, a
    // changed link, and the cell catalog and the boot pack (which covers
    // that cell) change too.
    std::vector<std::string> changed_inputs() {
        const fs::path cell = directory / "changed-cell.dat";
        if (!fs::exists(cell)) {
            const std::vector<dat::testing::DatFileSpec> files = {
                {0xA9B4FFFE, tools::testing::landblock_info(0xA9B4FFFE, {0x01000001}), {}},
                {0xA9B4FFFF, tools::testing::text_bytes("landblock terrain, raised by a metre"), {}},
                {0xA9B40100, tools::testing::text_bytes("an interior cell"), {}},
            };
            (void)dat::testing::write_dat(cell, {.block_size = 64, .master_map_id = 22}, files).value();
        }
        return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", cell.string(),
                "--eor-local", world.local};
    }

    std::uint64_t entry_bytes() const {
        std::uint64_t bytes = 0;
        for (const auto& [key, content] : world.entries) bytes += content.size();
        return bytes;
    }

};

inline const Bytes TERRAIN = tools::testing::text_bytes("landblock terrain");  // eor/cell 0xA9B4FFFF
inline const Bytes INTERIOR = tools::testing::text_bytes("an interior cell");  // eor/cell 0xA9B40100

}  // namespace pak::cdn::testing

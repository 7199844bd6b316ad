#pragma once

// A real HTTP cache in front of the test origins: Debian's Varnish on
// 127.0.0.1, started and stopped by PID, and clients that read whole release
// sets through it at a steady pace while a release switches at the origin.
// Each set is read with the project's client (signed ones with a trusted key)
// and recorded file by file, so that a set holding files of two releases is
// told from one the client refused.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cdn_testing.hpp"
#include "client/client.hpp"
#include "client/http_source.hpp"
#include "signing/key_file.hpp"

namespace pak::cdn::testing {

using Clock = std::chrono::steady_clock;

// A port nothing listens on now, chosen by the kernel.
inline int free_port() {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(descriptor);
    return port;
}

inline bool port_answers(int port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return connected;
}

// The port of "http://127.0.0.1:PORT[/...]".
inline int port_of(const std::string& url) {
    const auto colon = url.rfind(':', url.find('/', std::string("http://").size()));
    return std::atoi(url.c_str() + colon + 1);
}

// What every cache of these tests runs: TTLs from the origin's Cache-Control,
// also when a revalidation is answered 304 without one (radosgw's 304s carry
// none, and Varnish would otherwise keep the object for default_ttl).
inline constexpr std::string_view KEEP_MAX_AGE_ON_304 = R"(sub vcl_backend_response {
    if (beresp.was_304 && beresp.http.Cache-Control ~ "max-age=[0-9]+") {
        set beresp.ttl = std.duration(regsub(beresp.http.Cache-Control, "^.*max-age=([0-9]+).*$", "\1s"), 0s);
    }
}
)";

// varnishd in the foreground on 127.0.0.1 in front of the origin at
// `origin_port`; answers without Cache-Control (404s) are kept for
// `short_seconds`, an expired object is served for a second more while it is
// fetched again. Stopped by its PID when the value goes.
class Varnish {
public:
    Varnish(int origin_port, int short_seconds) : work_(work_directory()), port_(free_port()) {
        fs::remove_all(work_);
        // The cache's worker runs as its own user and must reach its working directory.
        fs::create_directories(work_);
        fs::permissions(work_, fs::perms::all);
        const fs::path vcl = work_ / "origin.vcl";
        write_bytes(vcl, fmt::format("vcl 4.1;\nimport std;\nbackend origin {{ .host = \"127.0.0.1\"; .port = \"{}\"; }}\n{}",
                                     origin_port, KEEP_MAX_AGE_ON_304));
        const std::vector<std::string> args = {
            "/usr/sbin/varnishd", "-F", "-n", (work_ / "instance").string(), "-a", fmt::format("127.0.0.1:{}", port_),
            "-T", fmt::format("127.0.0.1:{}", free_port()), "-f", vcl.string(), "-s", "malloc,64m",
            "-p", fmt::format("default_ttl={}", short_seconds), "-p", "default_grace=1"};
        process_ = fork();
        if (process_ == 0) {
            const int log = open((work_ / "varnishd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            std::vector<char*> argv;
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        int status = 0;
        while (!port_answers(port_) && Clock::now() < deadline) {
            if (waitpid(process_, &status, WNOHANG) == process_) {
                process_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (process_ < 0 || !port_answers(port_)) {
            const std::string failure = "varnishd did not start: " + log();
            stop();
            throw std::runtime_error(failure);
        }
    }
    Varnish(const Varnish&) = delete;
    Varnish& operator=(const Varnish&) = delete;

    ~Varnish() { stop(); }

    // "http://127.0.0.1:PORT/", or "" when the cache did not start.
    std::string url() const { return port_ == 0 ? "" : fmt::format("http://127.0.0.1:{}/", port_); }
    std::string log() const { return tools::testing::slurp(work_ / "varnishd.log"); }

private:
    // Stops the cache by its PID and removes its working directory.
    void stop() {
        if (process_ > 0) {
            kill(process_, SIGTERM);
            int status = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (waitpid(process_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(process_, SIGKILL);
                    waitpid(process_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        process_ = -1;
        std::error_code ignored;
        fs::remove_all(work_, ignored);
    }

    // Outside the tests' private temporary directories, which the worker's user cannot enter.
    static fs::path work_directory() {
        static std::atomic<int> counter{0};
        return fs::temp_directory_path() / fmt::format("pak-varnish-{}-{}", getpid(), counter++);
    }

    fs::path work_;
    int port_ = 0;
    pid_t process_ = -1;
};

// One file a client read in a set, by path and SHA-256.
struct FileRead {
    std::string path;
    std::string sha256;
};

// A source that hands every fetch on to another and notes what came back.
class RecordingSource final : public client::Source {
public:
    RecordingSource(client::Source& inner, std::vector<FileRead>& reads) : inner_(inner), reads_(reads) {}

    const std::string& name() const override { return inner_.name(); }

    client::FetchResult fetch(std::string_view path, std::uint64_t size_limit) override {
        auto result = inner_.fetch(path, size_limit);
        if (result) reads_.push_back({std::string(path), manifest::sha256_hex(*result)});
        return result;
    }

    void fetch_many(std::span<const client::FetchRequest> requests, unsigned parallel,
                    const client::FetchConsumer& consume) override {
        std::mutex lock;
        inner_.fetch_many(requests, parallel, [&](std::size_t index, client::FetchResult&& result) {
            if (result) {
                std::lock_guard guard(lock);
                reads_.push_back({requests[index].path, manifest::sha256_hex(*result)});
            }
            consume(index, std::move(result));
        });
    }

private:
    client::Source& inner_;
    std::vector<FileRead>& reads_;
};

// Reads one whole set as a game client does before it plays: manifest.json
// (with a key: the release it points to and its signature first), every
// catalog, the boot pack checked against what describes it. What the client
// refused, or "" when it took the set.
inline std::string read_whole_set(client::Source& source, std::vector<FileRead>& reads,
                                  const client::TrustOptions* trust) {
    auto recording = std::make_unique<RecordingSource>(source, reads);
    auto opened = trust ? client::Client::open(std::move(recording), *trust) : client::Client::open(std::move(recording));
    if (!opened) return opened.error().display();
    for (const std::string& label : opened->manifest().namespaces) {
        if (auto catalog = opened->read_catalog(label); !catalog) return catalog.error().display();
    }
    const client::BootPackRecord& boot = opened->manifest().boot_pack;
    auto bytes = opened->source().fetch(boot.url, boot.size);
    if (!bytes) return client::error_at(boot.url, bytes.error()).display();
    if (bytes->size() != boot.size || manifest::Sha256().digest(*bytes) != boot.sha256) {
        return boot.url + ": not the boot pack manifest.json describes";
    }
    if (auto problem = opened->check_listed(boot.url, *bytes)) return problem->display();
    return "";
}

// A source for reading sets: no retries, so that nothing a cache serves is hidden.
inline std::unique_ptr<client::HttpSource> open_reader(const std::string& base_url) {
    client::HttpSettings settings;
    settings.limits.retries = 0;
    settings.limits.connect_timeout = std::chrono::seconds(5);
    settings.limits.stall_timeout = std::chrono::seconds(5);
    settings.limits.transfer_timeout = std::chrono::seconds(10);
    auto source = client::HttpSource::open(base_url, settings);
    if (!source) throw std::runtime_error(source.error().display());
    return std::move(*source);
}

// The files of the set the origin serves now, read directly.
inline std::vector<FileRead> release_set(const std::string& origin_url, const client::TrustOptions& trust) {
    auto source = open_reader(origin_url);
    std::vector<FileRead> reads;
    const std::string refusal = read_whole_set(*source, reads, &trust);
    if (!refusal.empty()) throw std::runtime_error("the origin serves no whole release: " + refusal);
    return reads;
}

// Fetches each file of `files` through the cache at its own moment, spread
// evenly over `span`, so that the cache's copies expire at different moments.
inline void fill_at_different_moments(const std::string& cache_url, const std::vector<FileRead>& files,
                                      std::chrono::milliseconds span) {
    auto source = open_reader(cache_url);
    const auto start = Clock::now();
    for (std::size_t index = 0; index < files.size(); ++index) {
        std::this_thread::sleep_until(start + span * index / files.size());
        (void)source->fetch(files[index].path, client::MANIFEST_SIZE_LIMIT);
    }
    std::this_thread::sleep_until(start + span);
}

// One set as a client read it.
struct SetRead {
    Clock::time_point started, ended;
    bool signed_client = false;
    std::vector<FileRead> files;
    std::string refusal;  // empty when the client took the set
};

// Clients reading whole sets through `base_url`, each at a steady pace, until stopped.
class SetReaders {
public:
    SetReaders(const std::string& base_url, int unsigned_readers, int signed_readers, client::TrustOptions trust)
        : trust_(std::move(trust)) {
        for (int index = 0; index < unsigned_readers + signed_readers; ++index) {
            threads_.emplace_back([this, base_url, signed_client = index >= unsigned_readers] {
                read_until_stopped(base_url, signed_client);
            });
        }
    }
    SetReaders(const SetReaders&) = delete;
    SetReaders& operator=(const SetReaders&) = delete;
    ~SetReaders() { stop(); }

    std::vector<SetRead> stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        std::lock_guard guard(lock_);
        return reads_;
    }

private:
    void read_until_stopped(const std::string& base_url, bool signed_client) {
        std::unique_ptr<client::HttpSource> source;
        try {
            source = open_reader(base_url);
        } catch (const std::exception& error) {
            // A reader that cannot start reports one refused set rather than ending the test binary.
            std::lock_guard guard(lock_);
            reads_.push_back({Clock::now(), Clock::now(), signed_client, {}, error.what()});
            return;
        }
        while (!stopping_) {
            SetRead read;
            read.signed_client = signed_client;
            read.started = Clock::now();
            read.refusal = read_whole_set(*source, read.files, signed_client ? &trust_ : nullptr);
            read.ended = Clock::now();
            {
                std::lock_guard guard(lock_);
                reads_.push_back(std::move(read));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }

    client::TrustOptions trust_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<SetRead> reads_;
    std::vector<std::thread> threads_;
};

// Which release each file of a set is: the digests only the old release's
// set holds, and those only the new one's holds.
struct ReleaseMarks {
    std::set<std::string> old_only, new_only;

    ReleaseMarks(const std::vector<FileRead>& old_set, const std::vector<FileRead>& new_set) {
        std::set<std::string> old_digests, new_digests;
        for (const FileRead& file : old_set) old_digests.insert(file.sha256);
        for (const FileRead& file : new_set) new_digests.insert(file.sha256);
        std::set_difference(old_digests.begin(), old_digests.end(), new_digests.begin(), new_digests.end(),
                            std::inserter(old_only, old_only.end()));
        std::set_difference(new_digests.begin(), new_digests.end(), old_digests.begin(), old_digests.end(),
                            std::inserter(new_only, new_only.end()));
    }

    bool mixed(const SetRead& read) const { return holds(read, old_only) && holds(read, new_only); }
    bool whole_new(const SetRead& read) const { return read.refusal.empty() && !holds(read, old_only) && holds(read, new_only); }

private:
    static bool holds(const SetRead& read, const std::set<std::string>& digests) {
        return std::any_of(read.files.begin(), read.files.end(),
                           [&](const FileRead& file) { return digests.contains(file.sha256); });
    }
};

// What one kind of client met in a run.
struct ReadFigures {
    std::size_t sets = 0;
    std::size_t mixed = 0;    // holding files of both releases, taken or not
    std::size_t refused = 0;  // refused by the client, mixed or not
    // Either: a client stops at the first file that disagrees, so a set it
    // refused may hold the other release's file unread (a boot pack larger
    // than the manifest says is abandoned at that size).
    std::size_t bad = 0;
    std::size_t whole_new = 0;
    double longest_bad_seconds = 0;  // the longest stretch in which every set read was mixed or refused
    std::string first_refusal;
};

// The figures of the sets one kind of client began at `since` or later.
inline ReadFigures figures_of(std::vector<SetRead> reads, const ReleaseMarks& marks, bool signed_client,
                              Clock::time_point since) {
    std::sort(reads.begin(), reads.end(), [](const SetRead& a, const SetRead& b) { return a.started < b.started; });
    ReadFigures figures;
    std::optional<Clock::time_point> bad_since;
    Clock::time_point bad_until;
    for (const SetRead& read : reads) {
        if (read.signed_client != signed_client || read.started < since) continue;
        ++figures.sets;
        const bool mixed = marks.mixed(read);
        const bool refused = !read.refusal.empty();
        figures.mixed += mixed;
        figures.refused += refused;
        figures.whole_new += marks.whole_new(read);
        if (refused && figures.first_refusal.empty()) figures.first_refusal = read.refusal;
        if (mixed || refused) {
            ++figures.bad;
            if (!bad_since) bad_since = read.started;
            bad_until = read.ended;
            figures.longest_bad_seconds =
                std::max(figures.longest_bad_seconds, std::chrono::duration<double>(bad_until - *bad_since).count());
        } else {
            bad_since.reset();
        }
    }
    return figures;
}

// One line of figures for the closing note of a run.
inline std::string describe(const std::string& run, const ReadFigures& figures) {
    const auto share = [&](std::size_t count) {
        return figures.sets == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(figures.sets);
    };
    return fmt::format("{}: {} sets, {} mixed ({:.1f} %), {} refused, {} mixed or refused ({:.1f} %), {} whole new; "
                       "every set mixed or refused for up to {:.1f} s",
                       run, figures.sets, figures.mixed, share(figures.mixed), figures.refused, figures.bad,
                       share(figures.bad), figures.whole_new, figures.longest_bad_seconds);
}

}  // namespace pak::cdn::testing

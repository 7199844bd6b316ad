#pragma once

// A real radosgw for the S3 tests: one single-node Ceph cluster per test
// binary, started on first use by scripts/s3-test-server.sh and stopped when
// the binary ends; boto3 as the independent client; a proxy that refuses or
// holds requests as a misbehaving peer would.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <sstream>

#include "cdn_testing.hpp"

namespace pak::cdn::testing {

struct S3Endpoint {
    std::string url;
    std::string access_key;
    std::string secret_key;
};

class S3Cluster {
public:
    // The cluster, started on the first call; the test fails when it cannot start.
    static const S3Endpoint& endpoint() {
        static S3Cluster cluster;
        if (cluster.endpoint_.url.empty()) {
            ADD_FAILURE() << "the S3 test cluster did not start: " << cluster.failure_;
        } else {
            // pak-cdn, boto3 and rclone all read these.
            setenv("AWS_ENDPOINT_URL", cluster.endpoint_.url.c_str(), 1);
            setenv("AWS_ACCESS_KEY_ID", cluster.endpoint_.access_key.c_str(), 1);
            setenv("AWS_SECRET_ACCESS_KEY", cluster.endpoint_.secret_key.c_str(), 1);
            setenv("AWS_REGION", "us-east-1", 1);
            unsetenv("AWS_ENDPOINT_URL_S3");
            unsetenv("AWS_PROFILE");
            unsetenv("AWS_SESSION_TOKEN");
        }
        started() = true;
        return cluster.endpoint_;
    }

    static bool& started() {
        static bool flag = false;
        return flag;
    }

    static void stop() {
        if (!started()) return;
        tools::testing::run_binary("/bin/bash", {PAK_S3_TEST_SERVER, "stop", directory().string()});
        fs::remove_all(directory());
        started() = false;
    }

private:
    static fs::path directory() {
        return fs::temp_directory_path() / fmt::format("pak-s3-cluster-{}", getpid());
    }

    S3Cluster() {
        // A cluster starts in 20 to 60 s, longer on a loaded machine: the
        // script bounds each of its own waits, so give it room beyond them.
        const auto result = tools::testing::run_binary(
            "/bin/bash", {PAK_S3_TEST_SERVER, "start", directory().string(), std::to_string(getpid())},
            fs::current_path(), {}, std::chrono::seconds(600));
        std::istringstream words(result.out);
        if (result.status != 0 || !(words >> endpoint_.url >> endpoint_.access_key >> endpoint_.secret_key)) {
            failure_ = result.err;
            endpoint_ = {};
        }
    }

    S3Endpoint endpoint_;
    std::string failure_;
};

// Stops the cluster when the test binary ends, whatever the tests did.
class S3ClusterEnvironment : public ::testing::Environment {
public:
    void TearDown() override { S3Cluster::stop(); }
};

// A fresh bucket name for each test.
inline std::string fresh_bucket(const std::string& stem) {
    static std::atomic<int> counter{0};
    return fmt::format("{}-{}-{}", stem, getpid(), counter++);
}

inline tools::testing::RunResult run_s3_check(const std::vector<std::string>& args) {
    std::vector<std::string> all = {PAK_S3_CHECK};
    all.insert(all.end(), args.begin(), args.end());
    return tools::testing::run_binary(python_binary(), all);
}

inline void make_bucket(const std::string& bucket) {
    const auto result = run_s3_check({"make-bucket", bucket});
    ASSERT_EQ(result.status, 0) << result.err;
}

// A child process whose output goes to files, for tests that kill it.
class Child {
public:
    Child(const std::string& binary, const std::vector<std::string>& args, const fs::path& output) {
        process_ = fork();
        if (process_ == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_now(); }

    // SIGKILL, then the exit status (128 + signal).
    int kill_now() {
        if (process_ <= 0) return status_;
        kill(process_, SIGKILL);
        return wait();
    }

    int wait() {
        if (process_ <= 0) return status_;
        int status = 0;
        waitpid(process_, &status, 0);
        process_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t process_ = -1;
    int status_ = -1;
};

// s3_proxy.py in front of the cluster's endpoint.
class Proxy {
public:
    explicit Proxy(const std::string& upstream, const std::vector<std::string>& options = {}) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        std::vector<std::string> args = {python_binary(), PAK_S3_PROXY, upstream};
        args.insert(args.end(), options.begin(), options.end());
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
        output_ = pipe_ends[0];
        port_ = std::atoi(read_line(10000).c_str());
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy() {
        if (process_ > 0) {
            kill(process_, SIGKILL);
            waitpid(process_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }

    std::string url() const { return port_ == 0 ? "" : fmt::format("http://127.0.0.1:{}", port_); }

    // True once the proxy holds a request unanswered, waiting at most `milliseconds`.
    bool wait_for_stall(int milliseconds) { return read_line(milliseconds) == "stalled"; }

private:
    std::string read_line(int milliseconds) {
        std::string line;
        pollfd waiting{output_, POLLIN, 0};
        while (poll(&waiting, 1, milliseconds) == 1) {
            char c = 0;
            if (read(output_, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    pid_t process_ = -1;
    int output_ = -1;
    int port_ = 0;
};

}  // namespace pak::cdn::testing

#pragma once

// Runs a piece of a test in a forked child limited to a small address space
// and killed if it outlives its time, so that a hostile input that would
// exhaust memory or never end fails the test instead of the machine. Under
// AddressSanitizer, whose shadow memory needs a huge address space, the
// children run without the limit.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define PAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAK_UNDER_ASAN 1
#endif
#endif

namespace pak::dat::testing {

#ifdef PAK_UNDER_ASAN
inline constexpr bool LIMIT_ADDRESS_SPACE = false;
// AddressSanitizer keeps freed blocks resident in its quarantine, so a
// process's peak resident memory there says little of the program's own.
inline constexpr bool RESIDENT_MEMORY_IS_THE_PROGRAMS = false;
#else
inline constexpr bool LIMIT_ADDRESS_SPACE = true;
inline constexpr bool RESIDENT_MEMORY_IS_THE_PROGRAMS = true;
#endif

inline constexpr rlim_t CHILD_ADDRESS_SPACE = rlim_t{2} << 30;
inline constexpr auto CHILD_TIME_LIMIT = std::chrono::seconds(60);

// Limits the calling process's address space to `bytes` (unless under AddressSanitizer).
inline void limit_address_space(rlim_t bytes = CHILD_ADDRESS_SPACE) {
    if (!LIMIT_ADDRESS_SPACE) return;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Waits for `child` until the time limit (or `limit`), then kills it. Returns the wait
// status and the child's resource use, or nothing when it was killed.
inline bool wait_limited(pid_t child, int& status, rusage& usage,
                         std::chrono::seconds limit = CHILD_TIME_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::wait4(child, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `body` in a child under the address-space limit and returns what it
// reported; a crash, a non-zero exit or a timeout is reported instead.
inline std::string run_limited(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe_ends[0]);
        limit_address_space();
        std::string report;
        try {
            report = body();
        } catch (const std::exception& error) {
            // Never let an exception climb into the test runner's copy in this process.
            report = std::string("exception: ") + error.what();
        }
        const ssize_t written = ::write(pipe_ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    int status = 0;
    rusage usage{};
    const bool ended = wait_limited(child, status, usage);
    std::string report;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, count);
    ::close(pipe_ends[0]);
    if (!ended) return "timed out";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
    return report;
}

}  // namespace pak::dat::testing

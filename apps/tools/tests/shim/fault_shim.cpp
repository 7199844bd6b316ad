// A library the switch tests preload into pak-slice to stop or fail it at
// an exact step: it counts the calls that change a directory (creating a
// file, a directory or a link, giving a name, renaming) and, as the
// environment asks,
//   PAK_FAULT_LOG=FILE          appends "<n> <call> <name>" for every counted call;
//   PAK_FAULT_KILL_AT=N         ends the process with SIGKILL just before the N-th;
//   PAK_FAULT_SIGNAL_AT=N       sends it PAK_FAULT_SIGNAL (default SIGINT) just before the N-th;
//   PAK_FAULT_ENOSPC_FROM=N     fails the N-th and every later one with ENOSPC, as a full disk would;
//   PAK_FAULT_MATCH="CALL NAME" makes N count only the calls logged as "CALL NAME", so that a
//                               step is hit exactly even where the calls before it vary in number.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> counted{0};
std::atomic<long> matched{0};

long setting(const char* name) {
    const char* value = getenv(name);
    return value == nullptr ? 0 : strtol(value, nullptr, 10);
}

void log_call(long number, const char* call, const char* name) {
    const char* path = getenv("PAK_FAULT_LOG");
    if (path == nullptr) return;
    using OpenFunction = int (*)(const char*, int, ...);
    static const auto real_open = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
    const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[4200];
    const int length = snprintf(line, sizeof line, "%ld %s %s\n", number, call, name);
    if (length > 0) (void)!write(fd, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
    close(fd);
}

bool matches(const char* call, const char* name) {
    const char* wanted = getenv("PAK_FAULT_MATCH");
    if (wanted == nullptr) return true;
    const size_t call_length = strlen(call);
    return strncmp(wanted, call, call_length) == 0 && wanted[call_length] == ' ' &&
           strcmp(wanted + call_length + 1, name) == 0;
}

// False when the call must fail with ENOSPC.
bool before_call(const char* call, const char* name) {
    const long number = counted.fetch_add(1) + 1;
    log_call(number, call, name);
    const bool counts = matches(call, name);
    // Among the calls that count: all of them, or the matching ones.
    const long position = getenv("PAK_FAULT_MATCH") == nullptr ? number : counts ? matched.fetch_add(1) + 1 : 0;
    if (counts && position == setting("PAK_FAULT_KILL_AT")) kill(getpid(), SIGKILL);
    if (counts && position == setting("PAK_FAULT_SIGNAL_AT")) {
        const long signal_number = setting("PAK_FAULT_SIGNAL");
        kill(getpid(), signal_number == 0 ? SIGINT : static_cast<int>(signal_number));
    }
    // Once the disk is full, every later call fails, matching or not.
    const long full_from = setting("PAK_FAULT_ENOSPC_FROM");
    const long reached = counts ? position : matched.load();
    if (full_from != 0 && reached >= full_from) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
    if (!before_call("rename", to)) return -1;
    return real<int (*)(int, const char*, int, const char*)>("renameat")(from_fd, from, to_fd, to);
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
    if (!before_call("rename", to)) return -1;
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_fd, from, to_fd, to, flags);
}

int rename(const char* from, const char* to) {
    if (!before_call("rename", to)) return -1;
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int symlinkat(const char* target, int fd, const char* name) {
    if (!before_call("symlink", name)) return -1;
    return real<int (*)(const char*, int, const char*)>("symlinkat")(target, fd, name);
}

int mkdirat(int fd, const char* name, mode_t mode) {
    if (!before_call("mkdir", name)) return -1;
    return real<int (*)(int, const char*, mode_t)>("mkdirat")(fd, name, mode);
}

int mkdir(const char* name, mode_t mode) {
    if (!before_call("mkdir", name)) return -1;
    return real<int (*)(const char*, mode_t)>("mkdir")(name, mode);
}

int linkat(int from_fd, const char* from, int to_fd, const char* to, int flags) {
    if (!before_call("link", to)) return -1;
    return real<int (*)(int, const char*, int, const char*, int)>("linkat")(from_fd, from, to_fd, to, flags);
}

int openat(int fd, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if ((flags & O_CREAT) != 0 && !before_call("create", name)) return -1;
    return real<int (*)(int, const char*, int, ...)>("openat")(fd, name, flags, mode);
}

int openat64(int fd, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if ((flags & O_CREAT) != 0 && !before_call("create", name)) return -1;
    return real<int (*)(int, const char*, int, ...)>("openat64")(fd, name, flags, mode);
}

int open(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if ((flags & O_CREAT) != 0 && !before_call("create", name)) return -1;
    return real<int (*)(const char*, int, ...)>("open")(name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if ((flags & O_CREAT) != 0 && !before_call("create", name)) return -1;
    return real<int (*)(const char*, int, ...)>("open64")(name, flags, mode);
}

}  // extern "C"

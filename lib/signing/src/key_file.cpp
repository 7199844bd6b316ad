// Key files and passwords: the only code of the library that touches files
// and the terminal.

#include "signing/key_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <span>

#include "common/file_io.hpp"
#include "common/io_error.hpp"
#include "common/quoted.hpp"

namespace pak::signing {
namespace {

// A password longer than this is refused rather than cut.
constexpr std::size_t PASSWORD_LIMIT = 1024;
// Bounds the whole file, not just its first line: a file of 5000 bytes is refused even when its
// password is short.
constexpr std::size_t PASSWORD_FILE_LIMIT = 4096;

// A password in a buffer of its own, wiped when it goes.
class Password {
public:
    Password() = default;
    // Wipes the whole buffer and not just the first length_ bytes, because a password file leaves
    // the text after its first line in there too.
    ~Password() { sodium_memzero(bytes_.data(), bytes_.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;

    // Empty until set_length is called, which is what an unencrypted key is opened with. The
    // length must not exceed the buffer, since first() does not have to check it.
    std::span<const std::uint8_t> view() const { return std::span(bytes_).first(length_); }
    std::span<std::uint8_t> buffer() { return bytes_; }
    void set_length(std::size_t length) { length_ = length; }

private:
    std::array<std::uint8_t, PASSWORD_FILE_LIMIT> bytes_{};
    std::size_t length_ = 0;
};

std::string os_error(int code) { return IoError::from_errno(code).display(); }

// Opens a key or password file, refusing at once what is not a regular file:
// a FIFO nobody writes would otherwise hold the open, or the read, forever.
std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, std::string_view what,
                                                  struct stat& status) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return std::unexpected(fmt::format("cannot open {} {}: {}", what, quote_path(path.native()), os_error(errno)));
    UniqueFd file(descriptor);
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(fmt::format("cannot read {} {}: {}", what, quote_path(path.native()), os_error(errno)));
    }
    if (!S_ISREG(status.st_mode)) return std::unexpected(fmt::format("{} {} is not a regular file", what, quote_path(path.native())));
    return file;
}

// Opens a file that holds a secret, refusing one that others may read or change.
std::expected<UniqueFd, std::string> open_private(const std::filesystem::path& path, std::string_view what) {
    struct stat status {};
    auto file = open_regular(path, what, status);
    if (!file) return file;
    if ((status.st_mode & 0077) != 0) {
        return std::unexpected(fmt::format("{} {} may be read or changed by others (permissions {:04o}); "
                                           "make it private with: chmod 600 {}",
                                           what, quote_path(path.native()), status.st_mode & 07777,
                                           quote_path(path.native())));
    }
    return file;
}

// Reads at most `buffer.size()` bytes; more is an error.
std::expected<std::size_t, std::string> read_bounded(int descriptor, std::span<std::uint8_t> buffer) {
    std::size_t length = 0;
    for (;;) {
        // One read may return less than asked for, so each continues where the last one ended
        // until the end of the file or a full buffer.
        const ssize_t count = ::read(descriptor, buffer.data() + length, buffer.size() - length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(os_error(errno));
        if (count == 0) return length;
        length += static_cast<std::size_t>(count);
        // A full buffer may be an exact fit or the start of something longer, and a zero-length
        // read could not tell them apart. Asking for one more byte does.
        if (length == buffer.size()) {
            std::uint8_t extra = 0;
            if (::read(descriptor, &extra, 1) > 0) return std::unexpected("longer than expected");
            return length;
        }
    }
}

// The first line of the password file, without its line break.
std::expected<void, std::string> read_password_file(const std::filesystem::path& path, Password& password) {
    auto file = open_private(path, "password file");
    if (!file) return std::unexpected(file.error());
    auto length = read_bounded(file->get(), password.buffer());
    if (!length) return std::unexpected(fmt::format("cannot read password file {}: {}", quote_path(path.native()), length.error()));
    const auto bytes = password.buffer().first(*length);
    // For "abc\r\nnote" the scan stops at 4, the "\n", and dropping the "\r" leaves a length of 3.
    // Without any line break the whole file is the password, and an empty file gives an empty one.
    std::size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end > 0 && bytes[end - 1] == '\r') --end;
    if (end > PASSWORD_LIMIT) return std::unexpected(fmt::format("password file {}: the password is longer than {} bytes", quote_path(path.native()), PASSWORD_LIMIT));
    password.set_length(end);
    return {};
}

// Asks on the terminal with echo off; the terminal is restored whatever happens.
std::expected<void, std::string> read_password_from_terminal(const std::filesystem::path& key_path,
                                                             std::string_view password_option, Password& password) {
    const int descriptor = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return std::unexpected(fmt::format("secret key {} is encrypted, and there is no terminal to ask for its password: "
                                           "give {} FILE",
                                           quote_path(key_path.native()), password_option));
    }
    const UniqueFd terminal(descriptor);
    termios saved{};
    if (::tcgetattr(terminal.get(), &saved) != 0) return std::unexpected("cannot set up the terminal: " + os_error(errno));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    const std::string prompt = fmt::format("Password for {}: ", quote_path(key_path.native()));
    (void)write_all(terminal.get(), prompt);
    if (::tcsetattr(terminal.get(), TCSAFLUSH, &quiet) != 0) {
        return std::unexpected("cannot turn off the terminal's echo: " + os_error(errno));
    }
    std::size_t length = 0;
    std::expected<void, std::string> result;
    auto buffer = password.buffer();
    for (;;) {
        std::uint8_t byte = 0;
        const ssize_t count = ::read(terminal.get(), &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) result = std::unexpected("cannot read the password: " + os_error(errno));
        if (count <= 0 || byte == '\n') break;
        if (length == PASSWORD_LIMIT) {
            result = std::unexpected(fmt::format("the password is longer than {} bytes", PASSWORD_LIMIT));
            continue;  // read on to the end of the line, so that nothing of it reaches a shell
        }
        buffer[length++] = byte;
    }
    ::tcsetattr(terminal.get(), TCSAFLUSH, &saved);
    (void)write_all(terminal.get(), std::string_view("\n"));
    password.set_length(length);
    return result;
}

}  // namespace

std::expected<PublicKey, std::string> load_public_key(const std::filesystem::path& path) {
    struct stat status {};
    auto file = open_regular(path, "public key", status);
    if (!file) return std::unexpected(file.error());
    std::array<std::uint8_t, KEY_FILE_SIZE_LIMIT + 1> buffer{};
    auto length = read_bounded(file->get(), buffer);
    if (!length) return std::unexpected(fmt::format("cannot read public key {}: {}", quote_path(path.native()), length.error()));
    auto key = parse_public_key_file(std::span(buffer).first(*length));
    if (!key) return std::unexpected(fmt::format("public key {}: {}", quote_path(path.native()), key.error()));
    return *key;
}

std::expected<SecretKey, std::string> load_secret_key(const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& password_file,
                                                      std::string_view password_option) {
    auto file = open_private(path, "secret key");
    if (!file) return std::unexpected(file.error());
    std::array<std::uint8_t, KEY_FILE_SIZE_LIMIT + 1> buffer{};
    auto length = read_bounded(file->get(), buffer);
    auto parsed = length ? SecretKeyFile::parse(std::span(buffer).first(*length))
                         : std::unexpected(fmt::format("cannot read: {}", length.error()));
    sodium_memzero(buffer.data(), buffer.size());
    if (!parsed) return std::unexpected(fmt::format("secret key {}: {}", quote_path(path.native()), parsed.error()));

    Password password;
    if (parsed->encrypted()) {
        auto read = password_file ? read_password_file(*password_file, password) : read_password_from_terminal(path, password_option, password);
        if (!read) return std::unexpected(read.error());
    }
    auto key = parsed->open(password.view());
    if (!key) return std::unexpected(fmt::format("secret key {}: {}", quote_path(path.native()), key.error()));
    return std::move(*key);
}

}  // namespace pak::signing

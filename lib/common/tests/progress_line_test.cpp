/*
 * Points standard error at a pseudo-terminal, drives a progress line through it and compares the
 * exact bytes the terminal received. Each test lets the line go out of scope, restores the real
 * standard error and only then reads the output. One test shows the line and expects drawing and
 * erasing; the other never shows it and expects silence.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/progress_line.hpp"

namespace pak {
namespace {

// Standard error on a pseudo-terminal for the life of the value; what the
// terminal got is read with `seen`.
class TerminalStandardError {
public:
    TerminalStandardError() {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // An early return leaves saved_ at -1, which is how ready() reports that the setup failed.
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return;
        const int side = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY);
        if (side < 0) return;
        // Keeps the real standard error so restore() can put it back; after the close below,
        // descriptor 2 is what holds the terminal side open here.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(side, STDERR_FILENO);
        ::close(side);
    }
    ~TerminalStandardError() {
        restore();
        if (terminal_ >= 0) ::close(terminal_);
    }
    bool ready() const { return saved_ >= 0; }
    void restore() {
        // Makes a second call harmless: the tests restore by hand and the destructor does so
        // again.
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Everything written so far; the writer side must be closed or restored.
    std::string seen() {
        std::string text;
        char buffer[4096];
        pollfd ready{terminal_, POLLIN, 0};
        // Ends after 50 ms without data, or once the terminal reports something other than
        // readable input, such as a hang-up.
        while (::poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN) != 0) {
            const ssize_t count = ::read(terminal_, buffer, sizeof buffer);
            if (count <= 0) break;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }

private:
    int terminal_ = -1;
    int saved_ = -1;
};

std::string counted(const ProgressSnapshot& snapshot) {
    return snapshot.step.empty() ? "?" : std::string(snapshot.step) + " " + std::to_string(snapshot.done) + "/" +
                                             std::to_string(snapshot.total) + " " + std::to_string(snapshot.bytes);
}

TEST(ProgressLine, DrawsStepsInPlaceOnATerminalAndErasesTheLine) {
    TerminalStandardError terminal;
    ASSERT_TRUE(terminal.ready());
    {
        ProgressLine line(counted);
        line.show_if_terminal();
        line.begin_step("copying", 4);
        line.advance(3, 30);
        // Leaves time for the advanced counts to be drawn before clear() erases them; the search
        // for 3/4 below relies on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        line.clear();
    }
    terminal.restore();
    const std::string seen = terminal.seen();
    // Carriage return plus ESC[K goes back to the first column and erases to the end of the line.
    // The counts are left out of this prefix.
    EXPECT_TRUE(seen.starts_with("\r\x1b[Kcopying ")) << seen;
    EXPECT_NE(seen.find("\r\x1b[Kcopying 3/4 30"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\r\x1b[K")) << seen;
    EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
}

TEST(ProgressLine, WritesNothingUntilShown) {
    TerminalStandardError terminal;
    ASSERT_TRUE(terminal.ready());
    {
        ProgressLine line(counted);
        line.begin_step("copying", 4);
        line.advance(1, 1);
        line.clear();
    }
    terminal.restore();
    EXPECT_EQ(terminal.seen(), "");
}

}  // namespace
}  // namespace pak

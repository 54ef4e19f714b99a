// The local keyboard: raw mode, and the keyboard thread's conversion, echo
// and failures, with keys fed through standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/relay.h"
#include "line/keyboard_input.h"
#include "support/unit_support.h"

namespace {

using varneltest::fileText;

using varneltest::freshRelay;
using varneltest::readFor;

constexpr auto deadline = std::chrono::seconds(10);

// Standard input replaced by `input` for the life of the object.
class StdinFrom {
public:
    explicit StdinFrom(int input) : saved_(dup(0)) { dup2(input, 0); }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_;
};

// The platform keeps stdin's settings from their first use for the whole
// process, so this runs in a child whose stdin is a fresh, cooked terminal.
TEST(Keyboard, RawModeTurnsEchoAndLineEditingOff) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(slave, 0);
        termios before{};
        if (tcgetattr(0, &before) != 0 || !(before.c_lflag & ICANON) || !(before.c_lflag & ECHO))
            _exit(10);
        if (setKeyboardRaw() != 0) _exit(11);
        termios after{};
        if (tcgetattr(0, &after) != 0) _exit(12);
        _exit(after.c_lflag & (ECHO | ICANON) ? 13 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(master);
    close(slave);
}

// Keys are typed into a raw pseudo-terminal on standard input (a terminal,
// so the keyboard calls work whatever stdin the process started with); the host is a socket pair;
// the echo goes to a capture log with the screen off.
class KeyboardThread : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&keys[1], &keys[0], nullptr, &raw, nullptr), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, host), 0);
        console = std::make_unique<StdinFrom>(keys[0]);
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.socket = host[0];
        relay.outHandles[1] = HFILE(fileno(log));
    }
    void TearDown() override {
        if (thread.joinable()) {
            stop(relay, exitNormal, threadMain);
            press("\n");  // the thread waits for a key before it sees the stop
            thread.join();
        }
        console.reset();
        close(keys[0]);
        close(keys[1]);
        close(host[0]);
        if (host[1] >= 0) close(host[1]);
        if (refusing >= 0) close(refusing);
        std::fclose(log);
    }
    void start() {
        thread = std::thread([] { keyboardThreadMain(&relay); });
    }
    void press(const std::string& bytes) {
        ASSERT_EQ(write(keys[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The socket stops taking sends while the host is still there (the
    // descriptor is swapped for one that takes none); the next key makes the
    // thread fail its send and end.
    void sendRefusedAfterKey() {
        refusing = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(refusing, 3);
        relay.socket = refusing;
        press("x");
        thread.join();
    }

    int keys[2] = {-1, -1};  // [0] the terminal stdin reads, [1] where keys are typed
    int host[2] = {-1, -1};
    int refusing = -1;
    std::FILE* log = std::tmpfile();
    std::unique_ptr<StdinFrom> console;
    std::thread thread;
};

TEST_F(KeyboardThread, TextModeKeysAreConvertedAndEchoed) {
    start();
    press(std::string("\r\xe1\0", 3));
    const std::string sent("\r\na\0", 4);
    EXPECT_EQ(readFor(host[1], sent.size(), deadline), sent);
    sendRefusedAfterKey();
    EXPECT_EQ(relay.bytesFromCaller, 4u);
    // Each key is echoed before it is sent, the one whose send failed too.
    EXPECT_EQ(fileText(fileno(log)), sent + "x" + "Error sending from keyboard input thread.\r\n");
    EXPECT_EQ(relay.exitCode, exitNetwork);
    EXPECT_EQ(relay.endingThread, threadKeyboard);
}

TEST_F(KeyboardThread, BinaryModeDoublesIacAndHostEchoMeansNoLocalEcho) {
    relay.binary.out = 1;
    relay.echo.in = 1;
    start();
    press("\xff\r");
    EXPECT_EQ(readFor(host[1], 3, deadline), "\xff\xff\r");
    sendRefusedAfterKey();
    // Only the send failure reached the caller: no echo.
    EXPECT_EQ(fileText(fileno(log)), "Error sending from keyboard input thread.\r\n");
}

TEST_F(KeyboardThread, FailedEchoKeepsTheOutputErrorCodes) {
    const int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    relay.outHandles[1] = HFILE(readOnly);
    start();
    press("k");
    thread.join();
    close(readOnly);
    // The echo goes first: once it failed, the key was never sent.
    char got = 0;
    EXPECT_EQ(recv(host[1], &got, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(relay.exitCode, exitOutput);
    EXPECT_EQ(relay.endingThread, threadAny);
}

}  // namespace

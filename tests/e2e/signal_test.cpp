// Termination signals from the BBS or the system: each ends the run through
// the normal exit path, with the statistics line, the logs' closing lines and
// the console given back its settings, wherever the door was at the time.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "door.h"

namespace e2e {
namespace {

const std::string carrierLost = "Carrier lost.\r\n";
const std::string closedByUnknown = "Unknown error in thread NA log file closed.\r\n";

template <typename Condition>
bool waitUntil(Condition condition, Deadline deadline) {
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// A log's contents without its closing line and statistics line: what the
// run itself wrote there.
std::string withoutEnding(const std::string& log, const std::string& closing) {
    EXPECT_GE(log.size(), closing.size());
    EXPECT_EQ(printable(log.substr(log.size() - std::min(log.size(), closing.size()))),
              printable(closing));
    return splitStatistics(log.substr(0, log.size() - std::min(log.size(), closing.size()))).relay;
}

struct Ending {
    const char* name;
    int signal;  // 0: the host closes the connection instead
    int exitCode;
    std::string message;  // said to the caller when the run ends
    std::string closing;  // the logs' closing line
};

void PrintTo(const Ending& row, std::ostream* out) {
    *out << row.name;
}

const Ending endings[] = {
    {"HostCloses", 0, 0, "", closedNormally},
    {"HangUp", SIGHUP, 2, carrierLost, closedNormally},
    {"Terminate", SIGTERM, 254, "", closedByUnknown},
    {"Interrupt", SIGINT, 254, "", closedByUnknown},
};

// The door runs at a console (a pty as stdin and stdout), so its keyboard
// thread puts the console into raw mode; however the run ends, the console
// must get its settings back.
class RelayEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(RelayEndingTest, EndsThroughTheExitPathAndRestoresTheConsole) {
    const Ending& row = GetParam();
    TempDir dir;
    Pty console(Pty::Mode::cooked);
    const termios before = console.attributes();
    ScriptedTelnetHost host;
    ProcessOptions options;
    options.in = Stdio::from(console.slave());
    options.out = Stdio::from(console.slave());
    auto door = startDoor(
        {"A=" + host.hostSpec(), "L=" + dir.file("capture.log"), "D=" + dir.file("debug.log")},
        options);

    ASSERT_TRUE(console.output().readUntil("Connected to ", within(longWait)))
        << printable(console.output().text());
    ASSERT_TRUE(console.output().readUntil("\r\n", within(shortWait)));
    ASSERT_TRUE(
        waitUntil([&] { return (console.attributes().c_lflag & ICANON) == 0; }, within(shortWait)))
        << "the keyboard thread never put the console into raw mode";

    if (row.signal == 0) {
        host.closeConnection();
    } else {
        door->kill(row.signal);
    }
    ASSERT_EQ(door->waitExit(within(longWait)), row.exitCode);
    expectNoSanitizerReport(*door);
    EXPECT_TRUE(sameSettings(console.attributes(), before));
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    const std::string capture = dir.read("capture.log");
    const std::string relayed = withoutEnding(capture, row.closing);
    ASSERT_GE(relayed.size(), row.message.size());
    EXPECT_EQ(printable(relayed.substr(relayed.size() - row.message.size())),
              printable(row.message));
    EXPECT_TRUE(relayed.starts_with(banner)) << printable(relayed);
    // The screen showed what the capture log holds, closing line aside.
    EXPECT_TRUE(console.output().waitFor(capture.substr(0, capture.size() - row.closing.size()),
                                         within(shortWait)))
        << printable(console.output().text());
    EXPECT_EQ(withoutEnding(dir.read("debug.log"), row.closing), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, RelayEndingTest, ::testing::ValuesIn(endings),
                         [](const auto& row) { return std::string(row.param.name); });

// A signal while the caller is choosing a host: the main thread is waiting in
// the menu's line input on the caller's line, not in the relay.
class MenuSignalTest : public ::testing::TestWithParam<Ending> {};

TEST_P(MenuSignalTest, EndsTheRunWhileTheCallerChooses) {
    const Ending& row = GetParam();
    TempDir dir;
    Pty caller;
    ClosedPort first;
    ClosedPort second;  // never contacted: nobody chooses
    ProcessOptions options;
    options.fds = {{3, caller.slave()}};
    auto door =
        startDoor({"H=3", "A=127.0.0.1+" + std::to_string(first.port()),
                   "A=127.0.0.1+" + std::to_string(second.port()), "L=" + dir.file("capture.log")},
                  options);

    ASSERT_TRUE(caller.output().readUntil(menuPrompt, within(longWait)))
        << printable(caller.output().text());
    // The capture log is the prompt's last destination: once it is there the
    // door waits for the answer.
    ASSERT_TRUE(waitUntil([&] { return dir.read("capture.log").ends_with(menuPrompt); },
                          within(shortWait)));
    door->kill(row.signal);
    ASSERT_EQ(door->waitExit(within(longWait)), row.exitCode);
    expectNoSanitizerReport(*door);

    const std::string relayed = withoutEnding(dir.read("capture.log"), row.closing);
    EXPECT_TRUE(relayed.ends_with(menuPrompt + row.message)) << printable(relayed);
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    EXPECT_EQ(printable(splitStatistics(door->stdoutText()).relay), printable(relayed));
    // A hang-up is not told to the line that hung up.
    EXPECT_EQ(caller.output().text().find(carrierLost), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, MenuSignalTest,
                         ::testing::Values(endings[1], endings[2], endings[3]),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

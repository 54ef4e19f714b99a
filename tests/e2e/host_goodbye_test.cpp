// A host that greets and hangs up at once ("All nodes are busy, call back
// later"): whatever it sent before it closed reaches the caller and the logs,
// and the run ends as for the host's close (exit code 0, no message), even
// when the door's own answers meet the closed connection first. Against a
// scripted host that asks for options in the same breath, and against
// inetutils telnetd running a login program that prints a line and exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "caller_line.h"
#include "real_servers.h"
#include "support/fault_host.h"

namespace e2e {
namespace {

const std::string busy = "All nodes are busy, call back later\r\n";

// IAC DO for options the door doesn't know: each needs an answer.
std::string unknownRequests(uint8_t first, int count) {
    std::string asks;
    for (int i = 0; i < count; ++i) asks += "\xff\xfd" + std::string(1, char(first + i));
    return asks;
}

// The door's debug trace of those requests: each option byte, then the text.
std::string unknownTrace(uint8_t first, int count) {
    std::string trace;
    for (int i = 0; i < count; ++i) {
        trace += std::string(1, char(first + i)) + " Unknown telnet command\r\n";
    }
    return trace;
}

// The host's requests, its text and its close are all in the door's socket
// before the door reads: its first answer is met by a reset, and the next
// send fails. The text after the requests must still reach the caller, and
// the run must end as the host's close. Several runs, as the failure this
// guards against showed in every run.
TEST(HostGoodbye, ScriptedHostAsksGreetsAndClosesAtOnce) {
    const std::string asks = unknownRequests(31, 6);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        RawHost host;
        auto door = startDoor({"A=" + host.hostSpec(), "L=" + dir.file("capture.log"),
                               "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")});
        ASSERT_TRUE(host.accept(within(longWait)));
        ASSERT_TRUE(host.send(asks + busy, within(longWait)));
        host.close();

        ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
        ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
        expectNoSanitizerReport(*door);
        const ScreenParts screen = splitStatistics(door->stdoutText());
        EXPECT_EQ(printable(afterOpening(screen.relay, host.port())), printable(busy));
        EXPECT_EQ(printable(dir.read("capture.log")),
                  printable(door->stdoutText() + closedNormally));
        EXPECT_EQ(printable(dir.read("raw.log")), printable(asks + busy + closedNormally));
        EXPECT_EQ(printable(dir.read("debug.log")),
                  printable(unknownTrace(31, 6) + screen.statistics + closedNormally));
    }
}

// A fifo the login program waits on before it exits, so that it ends once the
// caller has its line, whatever the machine's speed.
class Release {
public:
    explicit Release(const std::string& path) : path_(path) {
        made_ = mkfifo(path.c_str(), 0600) == 0;
    }
    bool made() const { return made_; }
    // Lets the program waiting on the fifo go: false when none came to wait
    // before the deadline.
    bool release(Deadline deadline) {
        for (;;) {
            const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const bool written = write(fd, "go\n", 3) == 3;
                close(fd);
                return written;
            }
            if (errno != ENXIO || Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::string path_;
    bool made_ = false;
};

// telnetd relays the program's line, the program exits, telnetd closes the
// connection: the caller reads the line and the run ends as the host's close.
TEST(HostGoodbye, RealTelnetdLoginProgramPrintsALineAndExits) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        Release release(dir.file("go"));
        ASSERT_TRUE(release.made());
        RealTelnetd server;
        server.runScript("#!/bin/sh\nprintf 'All nodes are busy, call back later\\n'\nread go < " +
                         dir.file("go") + "\n");
        START_OR_END_TEST(server, dir);
        auto door = startDoor({"A=127.0.0.1+" + server.port(), "L=" + dir.file("capture.log")});
        ASSERT_TRUE(door->readUntil(busy, within(longWait))) << printable(door->stdoutText());
        ASSERT_TRUE(release.release(within(longWait)));

        ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
        ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
        expectNoSanitizerReport(*door);
        const ScreenParts screen = splitStatistics(door->stdoutText());
        EXPECT_EQ(printable(afterOpening(screen.relay, uint16_t(std::stoi(server.port())))),
                  printable(busy));
        EXPECT_EQ(printable(dir.read("capture.log")),
                  printable(door->stdoutText() + closedNormally));
    }
}

// The program prints its line and exits before telnetd has finished its
// opening negotiation with the door. telnetd then ends the session at once,
// while it still waits for the door's answers, and mostly without sending the
// line at all (it hasn't read the program's terminal yet); the door's answers
// meet the closed connection. The door must end as for the host's close, with
// exit code 0, and say nothing of its own; the line, when telnetd sent it, is
// all the caller reads after the connect line.
TEST(HostGoodbye, RealTelnetdLoginProgramExitsAtOnce) {
    TempDir dir;
    RealTelnetd server;
    server.runScript("#!/bin/sh\nprintf 'All nodes are busy, call back later\\n'\n");
    START_OR_END_TEST(server, dir);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto door = startDoor({"A=127.0.0.1+" + server.port()});
        ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
        ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
        expectNoSanitizerReport(*door);
        const std::string relayed = afterOpening(splitStatistics(door->stdoutText()).relay,
                                                 uint16_t(std::stoi(server.port())));
        EXPECT_TRUE(relayed.empty() || relayed == busy) << printable(relayed);
    }
}

}  // namespace
}  // namespace e2e

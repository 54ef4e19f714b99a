// The caller's terminal reaches the host: a real telnet client of a set
// window size and terminal type (its connection handed to the door in
// DOOR32.SYS), and a caller on a pseudo-terminal of a set size, through the
// door to inetutils telnetd, whose shell shows what it was told.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "caller_line.h"
#include "real_servers.h"

namespace e2e {
namespace {

TEST(CallerTerminal, TelnetClientsTypeAndSizeReachTheHostAndSoDoesAResize) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string telnet = findProgram("telnet");
    if (telnet.empty()) {
        if (!mustHavePrograms()) GTEST_SKIP() << "needs telnet (Debian: inetutils-telnet)";
        FAIL() << "telnet is missing (Debian: inetutils-telnet)";
    }

    BbsListener bbs;
    Pty terminal(Pty::Mode::cooked);
    terminal.setWindowSize(33, 120);
    ProcessOptions clientOptions;
    clientOptions.in = Stdio::from(terminal.slave());
    clientOptions.out = Stdio::from(terminal.slave());
    clientOptions.err = Stdio::from(terminal.slave());
    clientOptions.env = {"TERM=xterm-256color"};
    clientOptions.args = {"127.0.0.1", std::to_string(bbs.port())};
    Process client(telnet, clientOptions);
    ASSERT_TRUE(client.started());
    const int doorEnd = bbs.accept();
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "1"));
    ProcessOptions doorOptions;
    doorOptions.fds.push_back({doorEnd, doorEnd});
    auto door =
        startDoor({"A=127.0.0.1+" + server.port(), "F3=" + dir.file("door32.sys")}, doorOptions);
    close(doorEnd);

    StreamReader& screen = terminal.output();
    ASSERT_TRUE(screen.readUntil("varnel-ready>", within(longWait))) << printable(screen.text());
    terminal.type("stty size; echo \"term=$TERM.\"\r");
    EXPECT_TRUE(screen.readUntil("\n33 120", within(longWait))) << printable(screen.text());
    // The client may send the name in capitals (RFC 1091 names are
    // case-insensitive); the host makes it lower case.
    EXPECT_TRUE(screen.readUntil("term=xterm-256color.", within(longWait)))
        << printable(screen.text());
    ASSERT_TRUE(screen.readUntil("varnel-ready>", within(longWait)));

    // The window grows: the client learns it (SIGWINCH, as from its terminal)
    // and reports it, and the door passes the report on.
    terminal.setWindowSize(40, 100);
    client.kill(SIGWINCH);
    terminal.type("stty size\r");
    EXPECT_TRUE(screen.readUntil("\n40 100", within(longWait))) << printable(screen.text());

    terminal.type("exit\r");
    EXPECT_EQ(door->waitExit(within(longWait)), 0);
    expectNoSanitizerReport(*door);
}

// A caller on a pseudo-terminal: the line's own window size is the caller's;
// with no type known, the host is told the door's name for it.
TEST(CallerTerminal, PtyLinesSizeReachesTheHost) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    Pty line;
    line.setWindowSize(50, 132);
    auto door = startDoorOnLine({"A=127.0.0.1+" + server.port(), "H=3"}, line.slave());
    ASSERT_TRUE(line.output().readUntil("varnel-ready>", within(longWait)))
        << printable(line.output().text());
    line.type("stty size; echo \"term=$TERM.\"\r");
    EXPECT_TRUE(line.output().readUntil("\n50 132", within(longWait)))
        << printable(line.output().text());
    EXPECT_TRUE(line.output().readUntil("term=vt100.", within(longWait)))
        << printable(line.output().text());
    line.type("exit\r");
    EXPECT_EQ(door->waitExit(within(longWait)), 0);
    expectNoSanitizerReport(*door);
}

}  // namespace
}  // namespace e2e

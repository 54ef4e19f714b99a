// The caller's terminal reaches the host: a real telnet client of a set
// window size and terminal type (its connection handed to the door in
// DOOR32.SYS), and a caller on a pseudo-terminal of a set size, through the
// door to inetutils telnetd, whose shell shows what it was told.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "client_caller.h"

namespace e2e {
namespace {

TEST(CallerTerminal, TelnetClientsTypeAndSizeReachTheHostAndSoDoesAResize) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    caller.terminal.setWindowSize(33, 120);
    caller.clientEnv = {"TERM=xterm-256color"};
    ASSERT_TRUE(caller.start(telnet, {}, dir, server.port()));
    StreamReader& screen = caller.terminal.output();
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    caller.terminal.type("stty size; echo \"term=$TERM.\"\r");
    EXPECT_TRUE(screen.readUntil("\n33 120", within(longWait))) << caller.screen();
    // The client may send the name in capitals (RFC 1091 names are
    // case-insensitive); the host makes it lower case.
    EXPECT_TRUE(screen.readUntil("term=xterm-256color.", within(longWait))) << caller.screen();
    ASSERT_TRUE(caller.prompt());

    // The window grows: the client learns it (SIGWINCH, as from its terminal)
    // and reports it, and the door passes the report on.
    caller.terminal.setWindowSize(40, 100);
    caller.client->kill(SIGWINCH);
    EXPECT_TRUE(caller.hostSizeBecomes("40 100")) << caller.screen();
    EXPECT_EQ(caller.leave(), 0);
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

// The caller's line is the door's controlling terminal, as when a BBS runs
// the door on the node's pseudo-terminal: a resize of it (SIGWINCH to the
// door) reaches a telnet host that agreed to NAWS as a new report.
TEST(CallerTerminal, PtyLineOnTheDoorsTerminalFollowsAResize) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    Pty line;
    line.setWindowSize(24, 80);
    auto door = startDoorOnTerminal({"A=127.0.0.1+" + server.port(), "H=3"}, line.slave());
    ASSERT_TRUE(line.output().readUntil("varnel-ready>", within(longWait)))
        << printable(line.output().text());
    line.type("stty size\r");
    EXPECT_TRUE(line.output().readUntil("\n24 80\r\n", within(longWait)))
        << printable(line.output().text());
    ASSERT_TRUE(line.output().readUntil("varnel-ready>", within(longWait)));
    line.setWindowSize(40, 100);
    EXPECT_TRUE(hostSizeBecomes(line, "40 100")) << printable(line.output().text());
    line.type("exit\r");
    EXPECT_EQ(door->waitExit(within(longWait)), 0);
    expectNoSanitizerReport(*door);
}

}  // namespace
}  // namespace e2e

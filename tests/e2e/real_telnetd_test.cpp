// The door against a real telnet server: inetutils telnetd, started per
// connection by socat on a free loopback port, running a shell instead of
// login. telnetd opens with offers the door doesn't know (it says WILL
// AUTHENTICATION and WILL ENCRYPT first); the session only starts if the door
// refuses them, and a command typed by the caller then comes back run. The
// caller sits at the console, or is a real telnet client that a telnet BBS
// hands over to the door.
#include <gtest/gtest.h>

#include "caller_line.h"
#include "real_servers.h"

namespace e2e {
namespace {

TEST(RealTelnetd, CommandTypedAtTheConsoleRunsOnTheServer) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string port = server.port();

    Pty console(Pty::Mode::cooked);
    ProcessOptions doorOptions;
    doorOptions.in = Stdio::from(console.slave());
    doorOptions.out = Stdio::from(console.slave());
    auto door = startDoor({"A=127.0.0.1+" + port, "D=" + dir.file("debug.log")}, doorOptions);

    ASSERT_TRUE(console.output().readUntil("varnel-ready>", within(longWait)))
        << printable(console.output().text());
    console.type("echo var$((6*7))nel\r");
    // The command line comes back as typed; only the shell's answer has 42.
    EXPECT_TRUE(console.output().readUntil("var42nel", within(longWait)))
        << printable(console.output().text());
    console.type("exit\r");
    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(console.output().text());
    expectNoSanitizerReport(*door);

    // Both offers were refused as options the door doesn't know.
    const std::string trace = dir.read("debug.log");
    EXPECT_NE(trace.find("% Unknown telnet command\r\n"), std::string::npos) << printable(trace);
    EXPECT_NE(trace.find("& Unknown telnet command\r\n"), std::string::npos) << printable(trace);
}

// The caller is inetutils telnet on a pseudo-terminal. The test plays the BBS:
// it accepts the client's connection, writes DOOR32.SYS with the accepted
// descriptor and starts the door with it. The client must see the door's
// offers and go to character mode for the shell's prompt and answer to come.
TEST(RealTelnetd, RealTelnetClientThroughTheDoor) {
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
    ProcessOptions clientOptions;
    clientOptions.in = Stdio::from(terminal.slave());
    clientOptions.out = Stdio::from(terminal.slave());
    clientOptions.err = Stdio::from(terminal.slave());
    clientOptions.args = {"127.0.0.1", std::to_string(bbs.port())};
    Process client(telnet, clientOptions);
    ASSERT_TRUE(client.started());
    const int doorEnd = bbs.accept();
    ASSERT_GE(doorEnd, 3);

    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "1"));
    ProcessOptions doorOptions;
    doorOptions.fds.push_back({doorEnd, doorEnd});
    auto door = startDoor({"A=127.0.0.1+" + server.port(), "F3=" + dir.file("door32.sys"),
                           "D=" + dir.file("debug.log")},
                          doorOptions);
    close(doorEnd);

    ASSERT_TRUE(terminal.output().readUntil("varnel-ready>", within(longWait)))
        << printable(terminal.output().text());
    terminal.type("echo var$((6*7))nel\r");
    // The command line comes back as typed; only the shell's answer has 42.
    EXPECT_TRUE(terminal.output().readUntil("var42nel", within(longWait)))
        << printable(terminal.output().text());
    // A 0xFF from the server reaches the client as a byte (doubled on the
    // wire); a lone one would make the client swallow the B after it.
    terminal.type("printf 'A\\377B\\n'\r");
    const std::string printed = "A\xff" + std::string("B");
    EXPECT_TRUE(terminal.output().readUntil(printed, within(longWait)))
        << printable(terminal.output().text());
    terminal.type("exit\r");
    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(terminal.output().text());
    // The client took the door's WILL ECHO: it did not echo the typing
    // itself, so the command line shows once, as the shell echoed it.
    const std::string shown = terminal.output().text();
    ASSERT_NE(shown.find("echo var$((6*7))nel"), std::string::npos) << printable(shown);
    EXPECT_EQ(shown.find("echo var$((6*7))nel"), shown.rfind("echo var$((6*7))nel"))
        << printable(shown);
    expectNoSanitizerReport(*door);
    // The door's end of the connection is closed: the client says so and ends.
    EXPECT_TRUE(terminal.output().readUntil("closed", within(longWait)))
        << printable(terminal.output().text());
    EXPECT_NE(client.waitExit(within(longWait)), Process::timedOut);
}

}  // namespace
}  // namespace e2e

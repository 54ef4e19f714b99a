// The door at a console against a real telnet server: inetutils telnetd,
// started per connection by socat on a free loopback port, running a shell
// instead of login. telnetd opens with offers the door doesn't know (it says
// WILL AUTHENTICATION and WILL ENCRYPT first); the session only starts if the
// door refuses them, and a command typed at the console then comes back run.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace e2e

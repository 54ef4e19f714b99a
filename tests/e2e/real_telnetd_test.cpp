// The door at a console against a real telnet server: inetutils telnetd,
// started per connection by socat on a free loopback port, running a shell
// instead of login. telnetd opens with offers the door doesn't know (it says
// WILL AUTHENTICATION and WILL ENCRYPT first); the session only starts if the
// door refuses them, and a command typed at the console then comes back run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "door.h"

namespace e2e {
namespace {

const std::string telnetdPath = "/usr/sbin/telnetd";

// The program's path from $PATH, or an empty text.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

TEST(RealTelnetd, CommandTypedAtTheConsoleRunsOnTheServer) {
    const std::string socat = findProgram("socat");
    if (socat.empty() || access(telnetdPath.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs socat and " << telnetdPath << " (Debian: socat, inetutils-telnetd)";
    }
    TempDir dir;
    // The shell telnetd runs in place of login, with a prompt to wait for
    // (telnetd passes none of its own environment on).
    dir.write("shell", "#!/bin/sh\nPS1='varnel-ready> '\nexport PS1\nexec /bin/sh -i\n");
    ASSERT_EQ(chmod(dir.file("shell").c_str(), 0700), 0);
    // socat picks the port and reports it; each connection gets a telnetd of
    // its own on the socket (nofork).
    ProcessOptions serverOptions;
    serverOptions.workDir = dir.path();
    serverOptions.args = {"-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                          "EXEC:" + telnetdPath + " -h -E " + dir.file("shell") + ",nofork"};
    Process server(socat, serverOptions);
    ASSERT_TRUE(server.started());
    const std::string listening = "listening on AF=2 127.0.0.1:";
    ASSERT_TRUE(server.err()->readUntil(listening, within(longWait))) << server.stderrText();
    ASSERT_TRUE(server.err()->readUntil("\n", within(shortWait))) << server.stderrText();
    std::smatch match;
    const std::string serverLog = server.stderrText();
    ASSERT_TRUE(std::regex_search(serverLog, match, std::regex(listening + "(\\d+)")));
    const std::string port = match.str(1);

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

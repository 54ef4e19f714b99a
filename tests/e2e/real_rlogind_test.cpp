// The door against a real rlogin server: in.rlogind behind socat, which logs
// in without a password only when root's .rhosts trusts the client user and
// the connection comes from a reserved port. A command the caller types runs
// on the server; the server's terminal has the size and the type the door
// reported. The caller is on a pseudo-terminal, or is a telnet caller whose
// socket a telnet BBS hands over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "caller_line.h"
#include "client_caller.h"
#include "real_servers.h"
#include "zmodem_transfer.h"

namespace e2e {
namespace {

const std::string clientUser = "varnelbbs";

#define START_RLOGIND_OR_END_TEST(server, dir)                                             \
    do {                                                                                   \
        if (!(server).start(dir, clientUser)) {                                            \
            if ((server).missing() && !mustHavePrograms()) GTEST_SKIP() << (server).why(); \
            FAIL() << (server).why();                                                      \
        }                                                                                  \
    } while (0)

TEST(RealRlogind, ShellForACallerOnAPseudoTerminal) {
    TempDir dir;
    RealRlogind server;
    START_RLOGIND_OR_END_TEST(server, dir);
    // DOOR.SYS: the line is descriptor 3, a graphics caller with 30 rows.
    std::vector<std::string> lines(36, "0");
    lines[0] = "COM3:";
    lines[1] = "19200";
    lines[9] = "Marta Koenig";
    lines[19] = "GR";
    lines[20] = "30";
    std::string doorSys;
    for (const std::string& line : lines) doorSys += line + "\r\n";
    dir.write("door.sys", doorSys);

    Pty line;
    auto door = startDoorOnLine({"A=rlogin:root@127.0.0.1+" + server.port(), "RC=" + clientUser,
                                 "RT=xterm", "FS=" + dir.file("door.sys")},
                                line.slave());
    ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
        << printable(line.output().text()) << server.log();
    line.type("echo T=$TERM; stty size; echo var$((6*7))nel\r");
    EXPECT_TRUE(line.output().readUntil("T=xterm\r\n30 80\r\nvar42nel\r\n", within(longWait)))
        << printable(line.output().text());
    line.type("exit\r");
    EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
    // The server echoed the command line; the door did not echo it too.
    const std::string shown = line.output().text();
    EXPECT_EQ(shown.find("echo T=$TERM"), shown.rfind("echo T=$TERM")) << printable(shown);
}

TEST(RealRlogind, ShellForATelnetCaller) {
    TempDir dir;
    RealRlogind server;
    START_RLOGIND_OR_END_TEST(server, dir);
    BbsListener bbs;
    const int caller = bbs.connectCaller();
    ASSERT_GE(caller, 0);
    const int doorEnd = bbs.accept();
    StreamReader received(caller, false);
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "1"));
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    options.env = {"VARNEL.RC=" + clientUser};
    auto door = startDoor(
        {"A=rlogin:root@127.0.0.1+" + server.port(), "F3=" + dir.file("door32.sys")}, options);
    close(doorEnd);

    ASSERT_TRUE(received.readUntil("varnel-ready> ", within(longWait)))
        << printable(received.text()) << server.log();
    // A telnet client ends a line with CR NUL; the server's terminal makes
    // the CR a line end. No drop-file screen length: 24 x 80.
    const std::string command = "echo T=$TERM; stty size; echo var$((6*7))nel\r\0"s;
    ASSERT_EQ(::send(caller, command.data(), command.size(), MSG_NOSIGNAL),
              ssize_t(command.size()));
    EXPECT_TRUE(received.readUntil("T=ansi-bbs\r\n24 80\r\nvar42nel\r\n", within(longWait)))
        << printable(received.text());
    const std::string exitCommand = "exit\r\0"s;
    ::send(caller, exitCommand.data(), exitCommand.size(), MSG_NOSIGNAL);
    EXPECT_EQ(finishDoor(*door), 0) << printable(received.text());
    received.stopReading();
    close(caller);
}

// busybox telnet stays in NVT mode and sends its Enter as CR LF; the rlogin
// host's terminal makes a line end of the CR and would make another of the LF.
TEST(RealRlogind, NvtClientsEnterIsOneLineEnd) {
    TempDir dir;
    RealRlogind server;
    START_RLOGIND_OR_END_TEST(server, dir);
    const std::string busybox = busyboxWith("telnet");
    CLIENT_OR_END_TEST(busybox, "busybox with telnet (Debian: busybox-static)");

    ClientCaller caller;
    caller.hostWord = "A=rlogin:root@127.0.0.1+" + server.port();
    ASSERT_TRUE(caller.start(busybox, {"telnet"}, dir, "", {"RC=" + clientUser}));
    ASSERT_TRUE(caller.prompt()) << caller.screen() << server.log();
    expectOneLineEndPerEnter(caller, dir);
    EXPECT_EQ(caller.leave(), 0) << caller.screen();
}

// The caller's line is the door's controlling terminal (a BBS runs the door
// on the node's pseudo-terminal) and is resized: the rlogin host, which asked
// for window reports, gets one.
TEST(RealRlogind, PtyLineOnTheDoorsTerminalFollowsAResize) {
    TempDir dir;
    RealRlogind server;
    START_RLOGIND_OR_END_TEST(server, dir);
    Pty line;
    line.setWindowSize(24, 80);
    auto door = startDoorOnTerminal(
        {"A=rlogin:root@127.0.0.1+" + server.port(), "RC=" + clientUser, "H=3"}, line.slave());
    ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
        << printable(line.output().text()) << server.log();
    line.type("stty size\r");
    EXPECT_TRUE(line.output().readUntil("\n24 80\r\n", within(longWait)))
        << printable(line.output().text());
    ASSERT_TRUE(line.output().readUntil("varnel-ready>", within(longWait)));
    line.setWindowSize(40, 100);
    EXPECT_TRUE(hostSizeBecomes(line, "40 100")) << printable(line.output().text());
    line.type("exit\r");
    EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
}

// ZMODEM (lrzsz) through the door and an rlogin host, both ways.
TEST(RealRlogind, ZmodemBothWays) {
    TempDir dir;
    RealRlogind server;
    START_RLOGIND_OR_END_TEST(server, dir);
    ZMODEM_PROGRAMS_OR_END_TEST();
    const std::string down = transferFile(200000, 12345);
    const std::string up = transferFile(150000, 54321);
    dir.write("root/down.bin", down);
    ASSERT_EQ(mkdir(dir.file("caller").c_str(), 0700), 0);
    dir.write("caller/up.bin", up);

    const ZmodemTransfer transfers[] = {
        {"sz -b -q /root/down.bin\r", findProgram("rz") + " -b -y -q"},
        {"cd /root && rz -b -y -q\r", findProgram("sz") + " -b -q up.bin"},
    };
    for (const ZmodemTransfer& transfer : transfers) {
        Pty line;
        auto door = startDoorOnLine(
            {"A=rlogin:root@127.0.0.1+" + server.port(), "RC=" + clientUser, "RT=xterm", "H=3"},
            line.slave());
        runZmodemTransfer(line, *door, dir.file("caller"), transfer);
    }
    EXPECT_TRUE(dir.read("caller/down.bin") == down) << "the file the caller received differs";
    EXPECT_TRUE(dir.read("root/up.bin") == up) << "the file the server received differs";
}

}  // namespace
}  // namespace e2e

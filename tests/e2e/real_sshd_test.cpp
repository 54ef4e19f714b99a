// The door against a real OpenSSH server: sshd on a free loopback port with a
// host key, authorized_keys and known_hosts of the test's own (the machine's
// SSH settings and the account's ~/.ssh are left alone: the door gets them
// through SO=). A command the caller types runs on the server, whose terminal
// has the caller's size and type; every way a run ends leaves no ssh behind.
#include "real_sshd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "caller_line.h"
#include "client_caller.h"
#include "real_servers.h"
#include "zmodem_transfer.h"

namespace e2e {
namespace {

std::string doorSys(const std::string& rows) {
    std::vector<std::string> lines(36, "0");
    lines[0] = "COM3:";
    lines[1] = "19200";
    lines[9] = "Marta Koenig";
    lines[19] = "GR";
    lines[20] = rows;
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

TEST(RealSshd, ShellForACallerOnAPseudoTerminal) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    dir.write("door.sys", doorSys("30"));
    Pty line;
    auto door = startDoorOnLine({server.host(), server.settings(), "FS=" + dir.file("door.sys"),
                                 "D=" + dir.file("debug.log")},
                                line.slave());
    ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
        << printable(line.output().text()) << server.log();
    EXPECT_NE(
        line.output().text().find("Connected to 127.0.0.1 (ssh) on port " + server.port() + "\r\n"),
        std::string::npos)
        << printable(line.output().text());
    // "~." would end a session whose escape character were on: it is data.
    line.type("echo T=$TERM; stty size; echo var$((6*7))nel ~.\r");
    EXPECT_TRUE(line.output().readUntil("T=ansi\r\n30 80\r\nvar42nel ~.\r\n", within(longWait)))
        << printable(line.output().text());
    line.type("exit\r");
    EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
    // The remote terminal echoed the command line once; the door didn't.
    const std::string shown = line.output().text();
    EXPECT_EQ(shown.find("echo T=$TERM"), shown.rfind("echo T=$TERM")) << printable(shown);
    // The debug log holds how ssh was run and how it ended.
    const std::string debug = dir.read("debug.log");
    EXPECT_NE(debug.find(" -- " + accountName() + "@127.0.0.1 (TERM=ansi)"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("ssh ended with exit code 0."), std::string::npos) << debug;
    expectNoSshLeft(dir);
}

// The type an SSH host gets for a caller whose own is unknown: "ansi" for a
// graphics caller (a stock terminfo knows it), "dumb" for a plain one, and
// the sysop's TT= for either.
TEST(RealSshd, TerminalTypeWithAndWithoutTT) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    // DOOR.SYS line 20: "GR" for a graphics caller, else a plain one.
    dir.write("graphics.sys", doorSys("24"));
    std::string plain = doorSys("24");
    plain.replace(plain.find("GR\r\n"), 2, "NG");
    dir.write("plain.sys", plain);
    struct Row {
        std::vector<std::string> words;
        std::string term;
    };
    const Row rows[] = {
        {{"FS=" + dir.file("graphics.sys")}, "ansi"},
        {{"FS=" + dir.file("plain.sys")}, "dumb"},
        {{"FS=" + dir.file("graphics.sys"), "TT=vt220"}, "vt220"},
        {{"FS=" + dir.file("plain.sys"), "TT=xterm-256color"}, "xterm-256color"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.term);
        Pty line;
        std::vector<std::string> args = {server.host(), server.settings()};
        args.insert(args.end(), row.words.begin(), row.words.end());
        auto door = startDoorOnLine(args, line.slave());
        ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
            << printable(line.output().text()) << server.log();
        line.type("echo T=$TERM.\r");
        EXPECT_TRUE(line.output().readUntil("T=" + row.term + ".\r\n", within(longWait)))
            << printable(line.output().text());
        line.type("exit\r");
        EXPECT_EQ(finishDoor(*door), 0) << printable(line.output().text());
    }
    expectNoSshLeft(dir);
}

TEST(RealSshd, ShellForATelnetCaller) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    BbsListener bbs;
    const int caller = bbs.connectCaller();
    ASSERT_GE(caller, 0);
    const int doorEnd = bbs.accept();
    StreamReader received(caller, false);
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "0"));
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    options.env = {"VARNEL." + server.settings()};
    auto door = startDoor({server.host(), "F3=" + dir.file("door32.sys")}, options);
    close(doorEnd);

    ASSERT_TRUE(received.readUntil("varnel-ready> ", within(longWait)))
        << printable(received.text()) << server.log();
    // A plain caller: TERM is dumb; no size known: 24 x 80.
    const std::string command = "echo T=$TERM; stty size; echo var$((6*7))nel\r\0"s;
    ASSERT_EQ(::send(caller, command.data(), command.size(), MSG_NOSIGNAL),
              ssize_t(command.size()));
    EXPECT_TRUE(received.readUntil("T=dumb\r\n24 80\r\nvar42nel\r\n", within(longWait)))
        << printable(received.text());
    const std::string exitCommand = "exit\r\0"s;
    ::send(caller, exitCommand.data(), exitCommand.size(), MSG_NOSIGNAL);
    EXPECT_EQ(finishDoor(*door), 0) << printable(received.text());
    received.stopReading();
    close(caller);
    expectNoSshLeft(dir);
}

// A real telnet client of a set size and type as the caller: the remote
// terminal has its type (in lower case) and size, and follows a resize.
TEST(RealSshd, TelnetClientsTerminalAndAResize) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    caller.terminal.setWindowSize(33, 120);
    caller.clientEnv = {"TERM=xterm-256color"};
    caller.hostWord = server.host();
    ASSERT_TRUE(caller.start(telnet, {}, dir, "", {server.settings()}));
    StreamReader& screen = caller.terminal.output();
    ASSERT_TRUE(caller.prompt()) << caller.screen() << server.log();
    caller.terminal.type("echo T=$TERM; stty size\r");
    EXPECT_TRUE(screen.readUntil("T=xterm-256color\r\n33 120\r\n", within(longWait)))
        << caller.screen();
    ASSERT_TRUE(caller.prompt());
    caller.terminal.setWindowSize(40, 100);
    caller.client->kill(SIGWINCH);
    EXPECT_TRUE(caller.hostSizeBecomes("40 100")) << caller.screen();
    EXPECT_EQ(caller.leave(), 0);
    expectNoSshLeft(dir);
}

// busybox telnet stays in NVT mode and sends its Enter as CR LF; the remote
// terminal makes a line end of the CR and would make another of the LF.
TEST(RealSshd, NvtClientsEnterIsOneLineEnd) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    const std::string busybox = busyboxWith("telnet");
    CLIENT_OR_END_TEST(busybox, "busybox with telnet (Debian: busybox-static)");

    ClientCaller caller;
    caller.hostWord = server.host();
    ASSERT_TRUE(caller.start(busybox, {"telnet"}, dir, "", {server.settings()}));
    ASSERT_TRUE(caller.prompt()) << caller.screen() << server.log();
    expectOneLineEndPerEnter(caller, dir);
    EXPECT_EQ(caller.leave(), 0) << caller.screen();
    expectNoSshLeft(dir);
}

// The caller's line is the door's controlling terminal (a BBS runs the door
// on the node's pseudo-terminal) and is resized: ssh's terminal takes the new
// size, and the remote terminal follows.
TEST(RealSshd, PtyLineOnTheDoorsTerminalFollowsAResize) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    Pty line;
    line.setWindowSize(24, 80);
    auto door = startDoorOnTerminal({server.host(), server.settings(), "H=3"}, line.slave());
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
    expectNoSshLeft(dir);
}

// Every byte value both ways through a remote terminal in raw mode; then the
// caller hangs up or a SIGTERM comes, and the run ends within 10 s with no
// ssh left.
TEST(RealSshd, EveryByteBothWaysThenTheRunIsEnded) {
    struct Row {
        const char* ending;
        int exitCode;
    };
    const Row rows[] = {{"hang-up", 2}, {"SIGTERM", 254}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ending);
        TempDir dir;
        RealSshd server;
        START_SSHD_OR_END_TEST(server, dir);
        Pty line;
        auto door = startDoorOnLine({server.host(), server.settings(), "H=3"}, line.slave());
        ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
            << printable(line.output().text()) << server.log();
        line.type("stty raw -echo; echo go-$((1+1)); exec cat\r");
        ASSERT_TRUE(line.output().readUntil("go-2", within(longWait)))
            << printable(line.output().text());
        const size_t before = line.output().text().size();
        std::string all;
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
        line.type(all);
        EXPECT_TRUE(line.output().readUntil(all, within(longWait)))
            << printable(line.output().text().substr(before));

        if (std::string(row.ending) == "hang-up") {
            line.hangUp();
        } else {
            door->kill(SIGTERM);
        }
        EXPECT_EQ(door->waitExit(within(std::chrono::seconds(10))), row.exitCode);
        expectNoSshLeft(dir);
    }
}

// ZMODEM (lrzsz) through the door and ssh, both ways.
TEST(RealSshd, ZmodemBothWays) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir);
    ZMODEM_PROGRAMS_OR_END_TEST();
    const std::string down = transferFile(200000, 12345);
    const std::string up = transferFile(150000, 54321);
    ASSERT_EQ(mkdir(dir.file("remote").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("caller").c_str(), 0700), 0);
    dir.write("remote/down.bin", down);
    dir.write("caller/up.bin", up);

    const ZmodemTransfer transfers[] = {
        {"sz -b -q " + dir.file("remote/down.bin") + "\r", findProgram("rz") + " -b -y -q"},
        {"cd " + dir.file("remote") + " && rz -b -y -q\r", findProgram("sz") + " -b -q up.bin"},
    };
    for (const ZmodemTransfer& transfer : transfers) {
        Pty line;
        auto door = startDoorOnLine({server.host(), server.settings(), "H=3"}, line.slave());
        runZmodemTransfer(line, *door, dir.file("caller"), transfer);
    }
    EXPECT_TRUE(dir.read("caller/down.bin") == down) << "the file the caller received differs";
    EXPECT_TRUE(dir.read("remote/up.bin") == up) << "the file the server received differs";
    expectNoSshLeft(dir);
}

// ssh ends before a session stands: its last message, then the door's
// "Can't connect", exit code 1, and nothing left running.
TEST(RealSshd, FailuresBeforeTheSession) {
    TempDir dir;
    RealSshd server;
    START_SSHD_OR_END_TEST(server, dir, true);
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    };
    const Row rows[] = {
        {"unknown host key",
         {server.host(), server.settings("empty_known_hosts")},
         {},
         "Host key verification failed.\r\nCan't connect to host 127.0.0.1.\r\n"},
        {"changed host key",
         {server.host(), server.settings("changed_known_hosts")},
         {},
         "Host key verification failed.\r\nCan't connect to host 127.0.0.1.\r\n"},
        {"a host that wants a password",
         {server.host(), server.settings("known_hosts", "other_key")},
         {},
         "Permission denied (publickey,password).\r\nCan't connect to host 127.0.0.1.\r\n"},
        {"refused port",
         {"A=ssh:127.0.0.1+" + freePort(), server.settings()},
         {},
         "Connection refused\r\nCan't connect to host 127.0.0.1.\r\n"},
        {"no ssh",
         {server.host(), server.settings()},
         {"PATH=/nonexistent"},
         "Can't run ssh: it is not on the PATH.\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Pty line;
        ProcessOptions options;
        options.env = row.env;
        std::vector<std::string> args = row.args;
        args.push_back("H=3");
        auto door = startDoorOnLine(args, line.slave(), options);
        EXPECT_EQ(finishDoor(*door), 1);
        EXPECT_TRUE(line.output().readUntil(row.message, within(shortWait)))
            << printable(line.output().text());
        // No statistics: a refused connect is no session.
        EXPECT_EQ(line.output().text().find("TD="), std::string::npos)
            << printable(line.output().text());
        // The sysop's line names the entry as given and ssh's own reason.
        if (row.env.empty()) {
            const std::string given = row.args[0].substr(2);  // without "A="
            const std::string reason = row.message.substr(0, row.message.find('\r'));
            EXPECT_NE(door->stderrText().find("varnel: can't connect to host \"" + given +
                                              "\" (127.0.0.1 port "),
                      std::string::npos)
                << printable(door->stderrText());
            const std::string told = door->stderrText();
            EXPECT_NE(told.find("): ssh: "), std::string::npos) << printable(told);
            EXPECT_NE(told.find(reason + "\n"), std::string::npos) << printable(door->stderrText());
        }
        expectNoSshLeft(dir);
    }
}

}  // namespace
}  // namespace e2e

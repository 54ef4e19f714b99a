// ZMODEM (lrzsz) through the door and a real inetutils telnetd whose login
// program is the transfer itself, as a BBS's file area behind telnet is.
// telnetd turns its side of BINARY off when it finds its program's terminal
// still cooked at the session's start, and never takes it up again once the
// program goes raw: the door must pass that host's 8-bit text whole.
// VARNEL_TEST_ZMODEM_RUNS=n repeats each direction n times;
// VARNEL_TEST_ZMODEM_AT_ONCE=1 lets the program go raw at once, which races
// telnetd's look at its terminal (BINARY is then dropped in some runs only).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "caller_line.h"
#include "real_servers.h"
#include "zmodem_transfer.h"

namespace e2e {
namespace {

int runsWanted() {
    const char* text = std::getenv("VARNEL_TEST_ZMODEM_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : 1;
    return runs > 0 ? runs : 1;
}

struct Direction {
    const char* what;
    std::string loginProgram;   // what telnetd runs for each connection
    std::string callerCommand;  // the caller's program on the line
    const std::string& sent;    // the file that must arrive...
    std::string receivedFile;   // ...here (in the test's folder), unchanged
};

TEST(ZmodemThroughTelnetd, MegabyteBothWays) {
    TempDir dir;
    ZMODEM_PROGRAMS_OR_END_TEST();
    const std::string down = transferFile(1 << 20, 12345);
    const std::string up = transferFile(1 << 20, 54321);
    ASSERT_EQ(mkdir(dir.file("remote").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("caller").c_str(), 0700), 0);
    dir.write("remote/down.bin", down);
    dir.write("caller/up.bin", up);
    const std::string sz = findProgram("sz");
    const std::string rz = findProgram("rz");

    // The login program greets the caller, then sets its terminal raw for
    // the transfer. It greets in a moment (as one that looks up the caller
    // first would), so telnetd finds the terminal cooked: BINARY is dropped.
    const bool atOnce = std::getenv("VARNEL_TEST_ZMODEM_AT_ONCE") != nullptr;
    const std::string cdRemote = "cd " + dir.file("remote") + " || exit 1\n" +
                                 (atOnce ? "" : "sleep 1\n") +
                                 "echo 'Files for Marta'\nstty raw -echo\n";
    const Direction directions[] = {
        {"download", "#!/bin/sh\n" + cdRemote + "exec " + sz + " -b -q down.bin\n",
         rz + " -b -y -q", down, "caller/down.bin"},
        {"upload", "#!/bin/sh\n" + cdRemote + "exec " + rz + " -b -y -q\n", sz + " -b -q up.bin",
         up, "remote/up.bin"},
    };
    const int runs = runsWanted();
    for (const Direction& direction : directions) {
        SCOPED_TRACE(direction.what);
        TempDir serverDir;
        RealTelnetd server;
        server.runScript(direction.loginProgram);
        START_OR_END_TEST(server, serverDir);
        int arrived = 0;
        int dropped = 0;
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            for (const char* name : {direction.receivedFile.c_str(), "debug.log", "raw.log"}) {
                unlink(dir.file(name).c_str());
            }
            Pty line;
            auto door = startDoorOnLine({"A=127.0.0.1+" + server.port(), "H=3",
                                         "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")},
                                        line.slave());
            runCallerSide(line, dir.file("caller"), direction.callerCommand);
            // The greeting came as text: a line end is CR LF.
            EXPECT_NE(line.output().text().find("Files for Marta\r\n"), std::string::npos)
                << printable(line.output().text());
            // The login program ends with the transfer, and telnetd with it.
            EXPECT_EQ(finishDoor(*door), 0);
            const bool same = dir.read(direction.receivedFile) == direction.sent;
            EXPECT_TRUE(same) << "the file that arrived differs; the door's trace:\n"
                              << printable(dir.read("debug.log"));
            if (same) ++arrived;
            if (dir.read("debug.log").find("Receive binary is off.") != std::string::npos) {
                ++dropped;
            }
            if (::testing::Test::HasFatalFailure()) break;
        }
        std::printf("%s: %d of %d transfers arrived whole; telnetd dropped BINARY in %d\n",
                    direction.what, arrived, runs, dropped);
    }
}

}  // namespace
}  // namespace e2e

// ZMODEM (lrzsz) through the door, for the hosts that give the caller a
// shell: the server's rz or sz runs on the far end, the caller's on the
// caller's terminal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "caller_line.h"
#include "real_servers.h"

namespace e2e {

// A file for a transfer: bytes of every value in a fixed pseudo-random
// order. It never holds two 0xFF then "ss": an rlogin server takes that from
// the stream as a window size.
inline std::string transferFile(size_t size, uint32_t state) {
    std::string bytes;
    while (bytes.size() < size) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 16);
        if (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\xff\xffss") == 0) {
            bytes.pop_back();
        }
    }
    return bytes;
}

// A transfer moves far more than a prompt: on a loaded machine under a
// sanitizer it may take many times the usual wait.
constexpr std::chrono::milliseconds transferWait{120000};

struct ZmodemTransfer {
    std::string serverCommand;  // typed at the host's shell prompt, CR included
    std::string callerCommand;  // run on the caller's terminal
};

// The caller's half of a transfer, once the server's program runs: waits
// for its first header, then runs the caller's program on the line until it
// ends. The caller's program starts only then: bytes it sent before would meet
// the far end's terminal still in line mode, with echo and signal keys. The
// header it misses is sent again, as ZMODEM does for every lost header.
inline void runCallerSide(varneltest::Pty& line, const std::string& callerDir,
                          const std::string& callerCommand) {
    ASSERT_TRUE(
        line.output().readUntil("**\x18"
                                "B0",
                                within(longWait)))
        << printable(line.output().text());
    // From here the caller's program reads the terminal.
    line.output().stopReading();
    // It talks to the terminal through socat: on a terminal of its own it
    // would flush the line on exit (restoring its settings), and the "OO"
    // that ends the transfer would be lost.
    ProcessOptions callerOptions;
    callerOptions.args = {"EXEC:" + callerCommand, "FD:3"};
    callerOptions.workDir = callerDir;
    callerOptions.fds.push_back({3, line.master()});
    Process caller(findProgram("socat"), callerOptions);
    ASSERT_TRUE(caller.started());
    // socat may report the far end's last bytes that came after its program
    // ended; the files the test compares say whether the transfer worked.
    EXPECT_NE(caller.waitExit(within(transferWait)), Process::timedOut) << caller.stderrText();
}

// Runs one transfer on a door whose caller sits at the host's shell prompt,
// then ends the shell and the door.
inline void runZmodemTransfer(varneltest::Pty& line, Process& door, const std::string& callerDir,
                              const ZmodemTransfer& transfer) {
    SCOPED_TRACE(transfer.serverCommand);
    ASSERT_TRUE(line.output().readUntil("varnel-ready> ", within(longWait)))
        << printable(line.output().text());
    line.type(transfer.serverCommand);
    runCallerSide(line, callerDir, transfer.callerCommand);
    if (::testing::Test::HasFatalFailure()) return;
    // The server's program ends after the caller's; the shell is back when
    // its prompt is.
    StreamReader after(line.master(), false);
    line.type("\r");
    EXPECT_TRUE(after.readUntil("varnel-ready> ", within(transferWait))) << printable(after.text());
    line.type("exit\r");
    EXPECT_EQ(finishDoor(door), 0);
}

// The programs a transfer needs, or the test ends: skipped where they may be
// missing, failed where the suite must have them.
#define ZMODEM_PROGRAMS_OR_END_TEST()                                            \
    do {                                                                         \
        if (findProgram("rz").empty() || findProgram("sz").empty() ||            \
            findProgram("socat").empty()) {                                      \
            if (!mustHavePrograms())                                             \
                GTEST_SKIP() << "needs rz, sz and socat (Debian: lrzsz, socat)"; \
            FAIL() << "rz, sz or socat is missing (Debian: lrzsz, socat)";       \
        }                                                                        \
    } while (false)

}  // namespace e2e

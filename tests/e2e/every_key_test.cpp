// Every key once and at once, with real telnet clients as callers (each on a
// terminal of its own, its connection handed to the door in DOOR32.SYS as a
// telnet BBS does) and real telnet servers as hosts: a client that sends
// Enter as CR LF to a host in binary, a client that sends a bare CR to a host
// that stays in text mode, keys typed while the door still negotiates, and
// the interrupts that pass between a client and a host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client_caller.h"

namespace e2e {
namespace {

constexpr char telnetEscape = '\x1d';  // Ctrl-]: the client's command prompt

// A foreground job to interrupt: it says it runs (the line it prints is not
// in the echoed command) and then sleeps in the same process. Nothing it
// prints holds an "r", which the capture log's check below looks for.
const std::string sleepingJob = "sh -c 'echo sleeping-$((6*7)); exec sleep 30'\r";
const std::string jobRunning = "sleeping-42";

// busybox telnet refuses binary and sends Enter as CR LF; inetutils telnetd
// reads binary. Each Enter must be one line end: `read a; read b` gets
// exactly the two answers typed.
TEST(EveryKey, CrLfClientToBinaryHostGivesOneLineEndPerEnter) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string busybox = busyboxWith("telnet");
    CLIENT_OR_END_TEST(busybox, "busybox with telnet (Debian: busybox-static)");

    ClientCaller caller;
    ASSERT_TRUE(caller.start(busybox, {"telnet"}, dir, server.port()));
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    caller.terminal.type("read a; read b; echo \"<$a|$b>\"\r");
    caller.terminal.type("joe\r");
    caller.terminal.type("ann\r");
    EXPECT_TRUE(caller.terminal.output().readUntil("<joe|ann>", within(longWait)))
        << caller.screen();
    EXPECT_TRUE(caller.prompt()) << caller.screen();
    EXPECT_EQ(caller.leave(), 0) << caller.screen();
}

// inetutils telnet goes binary and sends a bare CR; busybox telnetd stays in
// text mode. The Enter goes out at once, not when the caller's line has been
// quiet for a read time-out (1.5 s).
TEST(EveryKey, BareCrClientToTextHostIsAnsweredAtOnce) {
    TempDir dir;
    RealTelnetd server(RealTelnetd::Kind::busybox);
    START_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    ASSERT_TRUE(caller.start(telnet, {}, dir, server.port()));
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    for (int i = 1; i <= 3; ++i) {
        caller.terminal.type("echo enter$((" + std::to_string(i) + "*11))done");
        ASSERT_TRUE(caller.terminal.output().readUntil("done", within(longWait)))
            << caller.screen();
        const auto typed = std::chrono::steady_clock::now();
        caller.terminal.type("\r");
        const std::string answer = "enter" + std::to_string(i * 11) + "done";
        ASSERT_TRUE(caller.terminal.output().readUntil(answer, within(longWait)))
            << caller.screen();
        // Well under the line's read time-out, which a held CR waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::milliseconds(1200));
        ASSERT_TRUE(caller.prompt()) << caller.screen();
    }

    EXPECT_EQ(caller.leave(), 0);
}

// A paste into a host in text mode arrives whole: 100 KB of numbered lines
// typed as fast as the terminal takes them. The caller is plain, so neither
// its client nor the host goes binary. (busybox telnetd, above, is no host
// for this: it takes a CR LF that its own reads cut in two as two line ends.)
TEST(EveryKey, PasteToTextHostArrivesWhole) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    ASSERT_TRUE(caller.start(telnet, {}, dir, server.port(), {}, "0"));
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    std::string paste;
    std::string expected;
    for (int line = 0; line < 1700; ++line) {
        const std::string text = "line " + std::to_string(line) + " " + std::string(52, 'x');
        paste += text + "\r";
        expected += text + "\n";
    }
    const std::string file = dir.file("pasted.txt");
    caller.terminal.type("cat > " + file + "\r");
    caller.terminal.type(paste);
    caller.terminal.type("\x04");  // end of input for cat, at the start of a line
    ASSERT_TRUE(caller.prompt()) << "no prompt after the paste";
    const std::string pasted = dir.read("pasted.txt");
    EXPECT_EQ(pasted.size(), expected.size());
    EXPECT_TRUE(pasted == expected)
        << "first difference at byte "
        << std::mismatch(pasted.begin(), pasted.end(), expected.begin(), expected.end()).first -
               pasted.begin();
    EXPECT_EQ(caller.leave(), 0);
}

// The caller types a command and Enter as soon as the connect line shows,
// while the door and the host still negotiate: the command runs once, and
// the next one is not glued to it.
TEST(EveryKey, TypeAheadAtConnectRunsOnce) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    ASSERT_TRUE(caller.start(telnet, {}, dir, server.port()));
    ASSERT_TRUE(caller.terminal.output().readUntil(" on port " + server.port(), within(longWait)))
        << caller.screen();
    const std::string file = dir.file("once.txt");
    caller.terminal.type("echo once >> " + file + "\r");
    caller.terminal.type("echo next >> " + file + "\r");
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    caller.terminal.type("echo ran-$((2+3))\r");
    ASSERT_TRUE(caller.terminal.output().readUntil("ran-5", within(longWait))) << caller.screen();
    EXPECT_EQ(dir.read("once.txt"), "once\nnext\n");
    EXPECT_EQ(caller.leave(), 0);
}

// Ctrl-C at the host: inetutils telnetd answers with the telnet Synch (IAC DM
// as urgent data), which must be taken off whole. The client's own commands
// reach the host: `send ip` interrupts, `send ayt` is answered.
TEST(EveryKey, InterruptsPassBetweenClientAndHost) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const std::string telnet = telnetClient();
    CLIENT_OR_END_TEST(telnet, "telnet (Debian: inetutils-telnet)");

    ClientCaller caller;
    ASSERT_TRUE(caller.start(telnet, {}, dir, server.port(),
                             {"L=" + dir.file("capture.log"), "LR=" + dir.file("raw.log")}));
    ASSERT_TRUE(caller.prompt()) << caller.screen();

    // The echo of the command line only says the shell has it; the interrupt
    // must come once the job runs in the foreground, which it says itself.
    caller.terminal.type(sleepingJob);
    ASSERT_TRUE(caller.terminal.output().readUntil(jobRunning, within(longWait)))
        << caller.screen();
    caller.terminal.type("\x03");
    ASSERT_TRUE(caller.prompt()) << caller.screen();
    caller.terminal.type("echo status-$?\r");
    EXPECT_TRUE(caller.terminal.output().readUntil("status-130", within(longWait)))
        << caller.screen();
    ASSERT_TRUE(caller.prompt()) << caller.screen();

    caller.terminal.type(sleepingJob);
    ASSERT_TRUE(caller.terminal.output().readUntil(jobRunning, within(longWait)))
        << caller.screen();
    caller.terminal.type(std::string(1, telnetEscape));
    ASSERT_TRUE(caller.terminal.output().readUntil("telnet>", within(longWait))) << caller.screen();
    caller.terminal.type("send ip\r");
    ASSERT_TRUE(caller.prompt()) << caller.screen();  // long before the 30 s
    caller.terminal.type("echo status-$?\r");
    EXPECT_TRUE(caller.terminal.output().readUntil("status-130", within(longWait)))
        << caller.screen();
    ASSERT_TRUE(caller.prompt()) << caller.screen();

    caller.terminal.type(std::string(1, telnetEscape));
    ASSERT_TRUE(caller.terminal.output().readUntil("telnet>", within(longWait)));
    caller.terminal.type("send ayt\r");
    EXPECT_TRUE(caller.terminal.output().readUntil("[Yes]", within(longWait))) << caller.screen();
    EXPECT_EQ(caller.leave(), 0);

    // The host did send its Synch; nothing of it reached the caller or the
    // capture log (in binary the DM would show as 0xF2, in text as "r").
    const std::string raw = dir.read("raw.log");
    EXPECT_NE(raw.find("\xff\xf2"), std::string::npos) << printable(raw);
    const std::string capture = dir.read("capture.log");
    EXPECT_EQ(capture.find('\xf2'), std::string::npos) << printable(capture);
    EXPECT_EQ(capture.find('\xff'), std::string::npos) << printable(capture);
    EXPECT_EQ(caller.terminal.output().text().find('\xf2'), std::string::npos) << caller.screen();
    const size_t interrupted = capture.find("sleep 30");
    ASSERT_NE(interrupted, std::string::npos);
    const size_t next = capture.find("varnel-ready>", interrupted);
    ASSERT_NE(next, std::string::npos);
    // Between the command and the next prompt: the rest of the echoed line,
    // the job's own line, the echo of Ctrl-C and the line end; no stray byte.
    const std::string between = capture.substr(interrupted + 8, next - interrupted - 8);
    EXPECT_NE(between.find(jobRunning), std::string::npos) << printable(between);
    EXPECT_EQ(between.find('r'), std::string::npos) << printable(between);
}

}  // namespace
}  // namespace e2e

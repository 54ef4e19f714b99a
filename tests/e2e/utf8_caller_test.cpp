// A caller whose terminal speaks UTF-8 ("O=u") in front of a host that speaks
// CP437, over a telnet caller's line handed over by DOOR32.SYS: the host's
// high bytes reach the caller as UTF-8 (compared with a fixture made by
// Python's bytes.decode('cp437')), the caller's UTF-8 reaches the host as
// CP437, and a real terminal (tmux running inetutils telnet) draws a CP437
// box. Fixture: tests/data/cp437/high_half.utf8, written by
//   python3 -c "import sys;
//   sys.stdout.buffer.write(bytes(range(128,256)).decode('cp437').encode())"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "real_servers.h"

#ifndef VARNEL_TEST_DATA
#error "VARNEL_TEST_DATA must name the test data directory"
#endif

namespace e2e {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VARNEL_TEST_DATA) + "/cp437/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string highHalf() {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes += char(b);
    return bytes;
}

// The data of a telnet stream: commands (IAC verb option) taken out, IAC IAC
// as one 0xFF.
std::string telnetData(const std::string& bytes) {
    std::string data;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\xff') {
            data += bytes[i];
        } else if (i + 1 < bytes.size() && bytes[i + 1] == '\xff') {
            data += '\xff';
            ++i;
        } else {
            i += 2;
        }
    }
    return data;
}

// The host: offers to echo, then goes binary both ways as the door asks, and
// says "go".
std::vector<HostStep> binaryHostScript() {
    return {hostSends(willEcho), hostExpects(doEcho + doBinary + willBinary),
            hostSends(willBinary + doBinary + "go\r\n")};
}

// Starts the door with "O=" + letters (u among them) for a caller whose
// connection the BBS accepted as doorEnd (closed here once the door has its
// copy).
std::unique_ptr<Process> startForUtf8Caller(int doorEnd, TempDir& dir,
                                            std::vector<std::string> args,
                                            const std::string& letters = "u") {
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "1"));
    args.push_back("F3=" + dir.file("door32.sys"));
    args.push_back("O=" + letters);
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    auto door = startDoor(std::move(args), std::move(options));
    close(doorEnd);
    return door;
}

// All 128 high bytes from the host reach the caller's line, the screen and the
// capture log as UTF-8, the raw log keeps them as sent, and the statistics
// count the UTF-8. The caller's é, ░ and € (é cut between two writes) reach
// the host as CP437 0x82, 0xB0 and '?'.
TEST(Utf8Caller, HighBytesReachTheCallerAsUtf8AndTypingTheHostAsCp437) {
    TempDir dir;
    BbsListener bbs;
    const int caller = bbs.connectCaller();
    ASSERT_GE(caller, 0);
    StreamReader received(caller, false);
    ScriptedTelnetHost host(binaryHostScript());
    auto door = startForUtf8Caller(
        bbs.accept(), dir,
        {"A=" + host.hostSpec(), "L=" + dir.file("capture.log"), "LR=" + dir.file("raw.log")});
    auto send = [&](const std::string& bytes) {
        ASSERT_EQ(::send(caller, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    };

    ASSERT_TRUE(received.waitFor(offersGraphics + banner, within(longWait)))
        << printable(received.text());
    const auto started = Clock::now();
    send("\xff\xfd\x01\xff\xfd\x03"s + doBinary + willBinary);
    ASSERT_TRUE(received.waitFor("go\r\n", within(longWait)))
        << printable(received.text()) << host.failure();

    const std::string expected = fixture("high_half.utf8");
    ASSERT_EQ(expected.size(), 318u);
    ASSERT_TRUE(host.send(doubledIac(highHalf())));
    ASSERT_TRUE(received.waitFor(expected, within(longWait))) << printable(received.text());

    send("x\xc3");
    send("\xa9\xe2\x96\x91\xe2\x82\xacy");
    EXPECT_TRUE(host.waitReceived("x\x82\xb0?y", within(longWait))) << printable(host.received());
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));  // statistics line
    host.closeConnection();

    ASSERT_EQ(finishDoor(*door), 0);
    ASSERT_TRUE(received.waitEnd(within(shortWait)));
    const ScreenParts onLine = splitStatistics(telnetData(received.text()));
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())), printable("go\r\n" + expected));
    ASSERT_NE(onLine.statistics, "");
    EXPECT_EQ(onLine.toCaller, onLine.relay.size());  // bytes on the line, UTF-8
    EXPECT_EQ(onLine.fromCaller, 10u);                // the caller's UTF-8 as typed
    const std::string capture = dir.read("capture.log");
    EXPECT_EQ(
        printable(splitStatistics(capture.substr(0, capture.size() - closedNormally.size())).relay),
        printable(onLine.relay));
    const std::string raw = dir.read("raw.log");
    EXPECT_TRUE(raw.ends_with("go\r\n" + doubledIac(highHalf()) + closedNormally))
        << printable(raw);
    EXPECT_NE(door->stdoutText().find(expected), std::string::npos);
    close(caller);
}

// tmux with a private socket and no configuration, ended with the test.
class Tmux {
public:
    Tmux(const std::string& program, TempDir& dir)
        : program_(program), socket_(dir.file("tmux.sock")) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs one tmux command; its exit code, its output in *out. What it
    // said on stderr is kept for the failure message (why()).
    int run(std::vector<std::string> words, std::string* out = nullptr) {
        ProcessOptions options;
        options.args = {"-S", socket_, "-f", "/dev/null"};
        options.args.insert(options.args.end(), words.begin(), words.end());
        // A UTF-8 locale: tmux then shows and captures characters, not '_'.
        options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TMUX="};
        Process tmux(program_, options);
        if (!tmux.started()) return -1;
        const int code = tmux.waitExit(within(shortWait));
        tmux.out()->waitEnd(within(shortWait));
        tmux.err()->waitEnd(within(shortWait));
        if (out != nullptr) *out = tmux.stdoutText();
        why_ = tmux.stderrText();
        return code;
    }
    const std::string& why() const { return why_; }

private:
    std::string program_;
    std::string socket_;
    std::string why_;
};

// A CP437 ANSI screen from the host, drawn by a real terminal: the caller is
// inetutils telnet inside tmux, and the pane shows the box and the shades;
// what is typed there reaches the host as CP437.
TEST(Utf8Caller, RealTerminalDrawsTheHostsCp437Box) {
    const std::string tmuxPath = findProgram("tmux");
    const std::string telnet = findProgram("telnet");
    if (tmuxPath.empty() || telnet.empty()) {
        if (!mustHavePrograms()) GTEST_SKIP() << "needs tmux and telnet (inetutils-telnet)";
        FAIL() << "tmux or telnet is missing";
    }
    TempDir dir;
    BbsListener bbs;
    Tmux tmux(tmuxPath, dir);
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "80", "-y", "24", telnet, "127.0.0.1",
                        std::to_string(bbs.port())}),
              0)
        << tmux.why();
    const std::string screen =
        "\x1b[2J\x1b["
        "H\xc9\xcd\xcd\xcd\xcd\xbb\r\n\xba\xb0\xb1\xb2\xdb\xba\r\n\xc8\xcd\xcd\xcd\xcd\xbc\r\n";
    ScriptedTelnetHost host({hostSends(willEcho), hostExpects(doEcho + doBinary + willBinary),
                             hostSends(willBinary + doBinary + screen)});
    auto door = startForUtf8Caller(bbs.accept(), dir, {"A=" + host.hostSpec()}, "uc");

    const std::string box = "╔════╗\n║░▒▓█║\n╚════╝\n";
    std::string pane;
    const Deadline deadline = within(longWait);
    while (true) {
        ASSERT_EQ(tmux.run({"capture-pane", "-p", "-t", "0"}, &pane), 0)
            << tmux.why() << host.failure() << printable(door->stdoutText());
        if (pane.starts_with(box) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(pane.substr(0, box.size()), box) << host.failure() << "\n" << pane;

    // Typed at that terminal, é and ░ reach the host as CP437, € as '?'.
    ASSERT_EQ(tmux.run({"send-keys", "-t", "0", "-l", "é░€"}), 0) << tmux.why();
    EXPECT_TRUE(host.waitReceived("\x82\xb0?", within(longWait))) << printable(host.received());
    host.closeConnection();
    EXPECT_EQ(finishDoor(*door), 0);
}

}  // namespace
}  // namespace e2e

// The escape key (E=^]) with the real binary, a real host of each kind
// (inetutils telnetd, in.rlogind, sshd) and each kind of caller (a
// pseudo-terminal line, a telnet caller's socket, the console). The host
// runs `cat -v` on a raw terminal, so every byte it gets comes back visible:
// the key typed alone never reaches it, typed twice it arrives once, and D
// leaves the host with exit code 0, the statistics line, the debug log
// saying so, the host's session gone and the caller's line still up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "real_servers.h"
#include "real_sshd.h"

namespace e2e {
namespace {

const std::string escapeKey = "\x1d";  // Ctrl-]
const std::string announcement = "Press Ctrl-] to leave the host.\r\n";
const std::string prompt = "\r\n[D]isconnect, Ctrl-] to send it, any other key to go on: ";
const std::string promptWiped = "\r\x1b[K";  // every caller here has an ANSI terminal
const std::string callerLeftLines =
    "The caller left the host with the escape key.\r\n" + closedNormally;

enum class CallerKind { line, telnet, console };
const char* const callerNames[] = {"caller on a pseudo-terminal", "telnet caller", "console"};

// The caller in front of the door: what it types and what it reads.
class EscapeCaller {
public:
    explicit EscapeCaller(CallerKind kind) : kind_(kind) {}
    ~EscapeCaller() {
        if (received_) received_->stopReading();
        for (int fd : {socket_, doorEnd_}) {
            if (fd >= 0) close(fd);
        }
    }
    EscapeCaller(const EscapeCaller&) = delete;
    EscapeCaller& operator=(const EscapeCaller&) = delete;

    bool start(std::vector<std::string> words, TempDir& dir, std::vector<std::string> env = {}) {
        ProcessOptions options;
        options.env = std::move(env);
        switch (kind_) {
            case CallerKind::line:
                terminal_ = std::make_unique<Pty>();
                words.push_back("H=3");
                door = startDoorOnLine(words, terminal_->slave(), options);
                break;
            case CallerKind::telnet: {
                // The BBS keeps its own end of the caller's connection.
                socket_ = bbs_.connectCaller();
                if (socket_ < 0) return false;
                doorEnd_ = bbs_.accept();
                received_ = std::make_unique<StreamReader>(socket_, false);
                dir.write("door32.sys", door32("2", std::to_string(doorEnd_), "60", "1"));
                words.push_back("F3=" + dir.file("door32.sys"));
                options.fds.push_back({doorEnd_, doorEnd_});
                door = startDoor(words, options);
                break;
            }
            case CallerKind::console:
                terminal_ = std::make_unique<Pty>(Pty::Mode::cooked);
                options.in = Stdio::from(terminal_->slave());
                options.out = Stdio::from(terminal_->slave());
                door = startDoor(words, options);
                break;
        }
        return door->started();
    }

    // Types at the caller's terminal; a telnet client sends its Enter as CR NUL.
    void type(const std::string& bytes) {
        if (kind_ != CallerKind::telnet) {
            terminal_->type(bytes);
            return;
        }
        std::string sent;
        for (const char c : bytes) {
            sent += c;
            if (c == '\r') sent += '\0';
        }
        ASSERT_EQ(::send(socket_, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
    }
    StreamReader& screen() {
        return kind_ == CallerKind::telnet ? *received_ : terminal_->output();
    }

    // After the run: the telnet caller's connection still carries bytes both
    // ways between the caller and the BBS.
    void expectLineStillUp() {
        if (kind_ != CallerKind::telnet) return;
        ASSERT_EQ(::send(doorEnd_, "bbs", 3, MSG_NOSIGNAL), 3);
        EXPECT_TRUE(received_->readUntil("bbs", within(shortWait))) << "the line went down";
        ASSERT_EQ(::send(socket_, "k", 1, MSG_NOSIGNAL), 1);
        EXPECT_EQ(readFor(doorEnd_, 1, shortWait), "k") << "the line went down";
    }

    std::unique_ptr<Process> door;

private:
    // Everything readable from fd until `want` bytes came or the time passed.
    static std::string readFor(int fd, size_t want, std::chrono::milliseconds limit) {
        std::string got;
        const Deadline deadline = within(limit);
        while (got.size() < want && Clock::now() < deadline) {
            char chunk[64];
            const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                got.append(chunk, size_t(n));
            } else if (n == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return got;
    }

    CallerKind kind_;
    std::unique_ptr<Pty> terminal_;
    BbsListener bbs_;
    int socket_ = -1;
    int doorEnd_ = -1;
    std::unique_ptr<StreamReader> received_;
};

// A process is gone once /proc no longer has it or it is a zombie.
bool processGone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(const std::string& pid, Deadline deadline) {
    while (!processGone(pid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// One host, as the door reaches it and where its shell can leave a file that
// the test reads.
struct EscapeHost {
    std::vector<std::string> words;  // A= and the options its kind needs
    std::vector<std::string> env;
    std::string pidFileThere;  // the host shell's name for the file
    std::string pidFileHere;   // the test's
};

// Runs a whole call: the caller reaches the host's shell, which becomes
// `cat -v` on a raw terminal, types at it, and uses the escape key alone
// (answered by another key), twice (one key goes), then leaves with D.
void leaveWithTheEscapeKey(CallerKind kind, const EscapeHost& host, TempDir& dir,
                           const std::string& serverLog) {
    SCOPED_TRACE(callerNames[int(kind)]);
    std::remove(host.pidFileHere.c_str());
    EscapeCaller caller(kind);
    std::vector<std::string> words = host.words;
    words.push_back("E=^]");
    words.push_back("D=" + dir.file("debug.log"));
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(caller.start(words, dir, host.env));
    StreamReader& screen = caller.screen();

    // The announcement comes right after the connect line.
    ASSERT_TRUE(screen.readUntil(" on port ", within(longWait))) << printable(screen.text());
    ASSERT_TRUE(screen.readUntil("\r\n" + announcement, within(shortWait)))
        << printable(screen.text());
    EXPECT_EQ(screen.text().find("\r\n", screen.text().find(" on port ")) + 2,
              screen.text().find(announcement))
        << printable(screen.text());
    ASSERT_TRUE(screen.readUntil("varnel-ready> ", within(longWait)))
        << printable(screen.text()) << serverLog;

    caller.type("echo $$ >" + host.pidFileThere +
                "; stty raw -echo; echo ca''t-ready; exec cat -v\r");
    ASSERT_TRUE(screen.readUntil("cat-ready", within(longWait))) << printable(screen.text());
    std::ifstream pidFile(host.pidFileHere);
    std::string pid;
    ASSERT_TRUE(std::getline(pidFile, pid) && !pid.empty()) << host.pidFileHere;

    caller.type("ab");
    ASSERT_TRUE(screen.readUntil("ab", within(longWait))) << printable(screen.text());
    // Alone: the prompt, and nothing at the host; another key goes on to it.
    caller.type(escapeKey);
    ASSERT_TRUE(screen.readUntil(prompt, within(longWait))) << printable(screen.text());
    caller.type("x");
    ASSERT_TRUE(screen.readUntil(promptWiped + "x", within(longWait))) << printable(screen.text());
    // Twice: one key at the host, which shows it as ^].
    caller.type(escapeKey);
    ASSERT_TRUE(screen.readUntil(prompt, within(longWait))) << printable(screen.text());
    caller.type(escapeKey);
    ASSERT_TRUE(screen.readUntil(promptWiped + "^]", within(longWait))) << printable(screen.text());
    // Then D: the caller leaves. The statistics line is for a run of a
    // second or more: this one has lasted that long when it ends.
    caller.type(escapeKey);
    ASSERT_TRUE(screen.readUntil(prompt, within(longWait))) << printable(screen.text());
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));
    caller.type("D");
    if (kind == CallerKind::console) {
        // Its screen is the console, not a pipe.
        EXPECT_EQ(caller.door->waitExit(within(longWait)), 0) << printable(screen.text());
        expectNoSanitizerReport(*caller.door);
    } else {
        EXPECT_EQ(finishDoor(*caller.door), 0) << printable(screen.text());
    }
    // The statistics line is the last the caller reads.
    EXPECT_TRUE(screen.waitFor("S\r\n", within(shortWait))) << printable(screen.text());

    // The statistics line follows the wiped prompt; the host got no D and
    // only the one key.
    const std::string shown = screen.text();
    const ScreenParts parts = splitStatistics(shown);
    EXPECT_NE(parts.statistics, "") << printable(shown);
    const size_t lastPrompt = parts.relay.rfind(prompt);
    ASSERT_NE(lastPrompt, std::string::npos) << printable(shown);
    EXPECT_EQ(printable(parts.relay.substr(lastPrompt + prompt.size())), printable(promptWiped));
    EXPECT_EQ(occurrences(shown, "^]"), 1u) << printable(shown);
    EXPECT_EQ(occurrences(shown, prompt), 3u) << printable(shown);

    const std::string debug = dir.read("debug.log");
    EXPECT_TRUE(debug.ends_with(callerLeftLines)) << printable(debug);
    // The host's session ended with the connection.
    EXPECT_TRUE(waitGone(pid, within(longWait))) << "the host's cat -v (" << pid << ") still runs";
    caller.expectLineStillUp();
}

constexpr CallerKind everyCaller[] = {CallerKind::line, CallerKind::telnet, CallerKind::console};

TEST(RealEscapeKey, TelnetHost) {
    TempDir dir;
    RealTelnetd server;
    START_OR_END_TEST(server, dir);
    const EscapeHost host{
        {"A=127.0.0.1+" + server.port()}, {}, dir.file("host.pid"), dir.file("host.pid")};
    for (const CallerKind kind : everyCaller) leaveWithTheEscapeKey(kind, host, dir, "");
}

TEST(RealEscapeKey, RloginHost) {
    TempDir dir;
    RealRlogind server;
    const std::string clientUser = "varnelbbs";
    if (!server.start(dir, clientUser)) {
        if (server.missing() && !mustHavePrograms()) GTEST_SKIP() << server.why();
        FAIL() << server.why();
    }
    const EscapeHost host{{"A=rlogin:root@127.0.0.1+" + server.port(), "RC=" + clientUser},
                          {},
                          "/root/host.pid",
                          dir.file("root/host.pid")};
    for (const CallerKind kind : everyCaller) leaveWithTheEscapeKey(kind, host, dir, server.log());
}

TEST(RealEscapeKey, SshHost) {
    TempDir dir;
    RealSshd server;
    if (!server.start(dir)) {
        if (server.missing() && !mustHavePrograms()) GTEST_SKIP() << server.why();
        FAIL() << server.why();
    }
    const EscapeHost host{
        {server.host(), server.settings()}, {}, dir.file("host.pid"), dir.file("host.pid")};
    for (const CallerKind kind : everyCaller) {
        leaveWithTheEscapeKey(kind, host, dir, server.log());
        // ssh ended with the run.
        expectNoSshLeft(dir);
    }
}

// A value that is no key ends the door before it connects, saying why.
TEST(EscapeKeyOption, MalformedValueIsRefused) {
    for (const char* word : {"E=", "E=^", "E=0", "E=32", "E=^]]", "E=ctrl-]", "e=^?"}) {
        SCOPED_TRACE(word);
        auto door = startDoor({word, "A=127.0.0.1+9"});
        EXPECT_EQ(door->waitExit(within(longWait)), 1);
        EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
        EXPECT_NE(
            door->stdoutText().find(
                "Malformed E= option: the escape key is ^@ to ^_ or a code from 1 to 31.\r\n"),
            std::string::npos)
            << printable(door->stdoutText());
        EXPECT_NE(door->stderrText().find("varnel: E="), std::string::npos) << door->stderrText();
        expectNoSanitizerReport(*door);
    }
}

}  // namespace
}  // namespace e2e

// Reaching the host: IPv6 addresses bare and in brackets, a refused IPv6
// port, a host that never answers (given up within the bound), and a caller
// who hangs up or is signalled away while the door waits for such a host.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "caller_line.h"
#include "door.h"

namespace e2e {
namespace {

const std::string carrierLost = "Carrier lost.\r\n";
const std::regex connectFailure("Can't connect to (host [^\r\n]+|unknown host)\\.\r\n");

// The socket inodes the process holds.
std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[128];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    return inodes;
}

// True once the process has a socket of its own that is sending its
// connection request to the port (state SYN_SENT in the kernel's tables):
// the door is then in its connect, and nothing it has said shows that.
bool connectingTo(pid_t pid, uint16_t port) {
    // Until it runs the door, the child holds the test's own sockets, among
    // them the host's fillers that are also waiting for an answer.
    const std::set<std::string> ours = socketsOf(getpid());
    std::set<std::string> mine;
    for (const std::string& inode : socketsOf(pid)) {
        if (!ours.count(inode)) mine.insert(inode);
    }
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "02" && remote.ends_with(std::string(":") + portHex) &&
                mine.count(inode)) {
                return true;
            }
        }
    }
    return false;
}

bool waitConnecting(const Process& door, uint16_t port, Deadline deadline) {
    while (!connectingTo(door.pid(), port)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ReachingHosts, Ipv6AddressBareAndInBrackets) {
    for (const char* form : {"::1+", "[::1]+"}) {
        SCOPED_TRACE(form);
        ScriptedTelnetHost host({hostSends("Hello over IPv6.\r\n")}, Loopback::ipv6);
        auto door = startDoor({"A=" + std::string(form) + std::to_string(host.port())});
        ASSERT_TRUE(host.waitScriptDone(within(longWait)));
        ASSERT_EQ(host.failure(), "");
        ASSERT_TRUE(door->readUntil("Hello over IPv6.\r\n", within(longWait)))
            << printable(door->stdoutText());
        host.closeConnection();
        ASSERT_EQ(finishDoor(*door), 0);
        const std::string screen = splitStatistics(door->stdoutText()).relay;
        // The reverse lookup of ::1 may or may not find a name.
        ASSERT_TRUE(screen.starts_with(banner)) << printable(screen);
        EXPECT_TRUE(std::regex_match(
            screen.substr(banner.size()),
            std::regex(connectLinePattern(host.port(), "::1") + "Hello over IPv6\\.\r\n")))
            << printable(screen);
    }
}

TEST(ReachingHosts, RefusedIpv6PortEndsWithCodeOne) {
    ClosedPort nobody(Loopback::ipv6);
    auto door = startDoor({"A=[::1]+" + std::to_string(nobody.port())});
    ASSERT_EQ(finishDoor(*door), 1);
    EXPECT_TRUE(std::regex_match(door->stdoutText(), connectFailure))
        << printable(door->stdoutText());
}

// The caller's screen keeps its short message; the sysop gets one line on
// standard error, and the same in the debug log, naming the entry as given
// (its label too), the name, the address and port tried, and why.
TEST(ReachingHosts, RefusedPortIsNamedForTheSysop) {
    ClosedPort nobody;
    const std::string port = std::to_string(nobody.port());
    TempDir dir;
    auto door = startDoor({"A=127.0.0.1+" + port + "=Games", "D=" + dir.file("debug.log")});
    ASSERT_EQ(finishDoor(*door), 1);
    EXPECT_TRUE(std::regex_match(door->stdoutText(), connectFailure))
        << printable(door->stdoutText());
    const std::string told = "can't connect to host \"127.0.0.1+" + port +
                             "=Games\" (127.0.0.1): 127.0.0.1 port " + port +
                             " refused (nothing listens on that port)";
    EXPECT_EQ(door->stderrText(), "varnel: " + told + "\n");
    EXPECT_NE(dir.read("debug.log").find(told + "\r\n"), std::string::npos)
        << printable(dir.read("debug.log"));
}

TEST(ReachingHosts, MalformedBracketsAreRefusedWithTheUsageText) {
    for (const char* spec : {"A=[::1", "A=[10.0.0.1]+23", "A=[::1]23"}) {
        auto door = startDoor({spec});
        EXPECT_EQ(finishDoor(*door), 2) << spec;
        EXPECT_EQ(door->stdoutText(), usageText + banner) << spec;
    }
}

// The test build's bound (the installed door's is 30 s): the door gives up
// after it, not before, and says what a refused connection says.
TEST(ReachingHosts, HostThatNeverAnswersIsGivenUpAtTheBound) {
    constexpr auto bound = std::chrono::milliseconds(1500);
    for (const Loopback family : {Loopback::ipv4, Loopback::ipv6}) {
        UnansweredPort silent(family);
        ASSERT_TRUE(silent.ready()) << "the backlog could not be filled";
        const std::string address = family == Loopback::ipv6 ? "[::1]+" : "127.0.0.1+";
        TempDir dir;
        ProcessOptions options;
        options.env = {"VARNEL_TEST_CONNECT_BOUND_MS=" + std::to_string(bound.count())};
        const auto start = Clock::now();
        auto door = startDoor(
            {"A=" + address + std::to_string(silent.port()), "L=" + dir.file("capture.log")},
            options, fastclockPath);
        ASSERT_TRUE(waitConnecting(*door, silent.port(), within(longWait)));
        ASSERT_EQ(finishDoor(*door), 1) << address;
        EXPECT_GE(Clock::now() - start, bound) << address;
        EXPECT_TRUE(std::regex_match(door->stdoutText(), connectFailure))
            << printable(door->stdoutText());
        EXPECT_EQ(dir.read("capture.log"), door->stdoutText() + closedNormally);
        const std::string silentAddress = family == Loopback::ipv6 ? "::1" : "127.0.0.1";
        EXPECT_NE(door->stderrText().find(silentAddress + " port " + std::to_string(silent.port()) +
                                          " no answer within 1500 ms\n"),
                  std::string::npos)
            << printable(door->stderrText());
    }
}

struct Leaving {
    const char* name;
    int signal;  // 0: the caller's line goes dead (the pty's master closes)
    int exitCode;
    std::string screen;
};

void PrintTo(const Leaving& row, std::ostream* out) {
    *out << row.name;
}

const Leaving leavings[] = {
    {"LineGoesDead", 0, 2, carrierLost},
    {"HangUpSignal", SIGHUP, 2, carrierLost},
    {"Terminate", SIGTERM, 254, ""},
};

// The installed door (30 s bound) waits for a host that never answers; the
// caller leaves meanwhile, and the run ends at once, long before the bound.
class LeavingWhileConnecting : public ::testing::TestWithParam<Leaving> {};

TEST_P(LeavingWhileConnecting, EndsTheRunAtOnce) {
    const Leaving& row = GetParam();
    UnansweredPort silent;
    ASSERT_TRUE(silent.ready()) << "the backlog could not be filled";
    Pty caller;
    auto door =
        startDoorOnLine({"H=3", "A=127.0.0.1+" + std::to_string(silent.port())}, caller.slave());
    caller.closeSlave();
    ASSERT_TRUE(waitConnecting(*door, silent.port(), within(longWait)));

    const auto left = Clock::now();
    if (row.signal == 0) {
        caller.hangUp();
    } else {
        door->kill(row.signal);
    }
    EXPECT_EQ(door->waitExit(within(longWait)), row.exitCode);
    // Well inside the 30 s bound even on a loaded machine.
    EXPECT_LT(Clock::now() - left, std::chrono::milliseconds(10000));
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_EQ(printable(splitStatistics(door->stdoutText()).relay), printable(row.screen));
}

INSTANTIATE_TEST_SUITE_P(Leavings, LeavingWhileConnecting, ::testing::ValuesIn(leavings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

// A peer that vanishes without a word: the link to the host, or to a telnet
// caller, is cut (no FIN, no RST) while the caller sits idle, so nothing but
// the door's keepalives can notice. The link runs between two network
// namespaces joined by a veth pair, which the test makes itself with `ip`
// from iproute2 and cuts by setting one end down. Making namespaces needs
// root: elsewhere the tests are skipped and say why, or fail when the
// environment variable VARNEL_TEST_REQUIRE_NETNS is set (as in CI). Each
// waits for the door's real figures (about 70 s), so there are only two.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "caller_line.h"

namespace e2e {
namespace {

// The longest a door may take to notice a peer that went silent: idle 60 s,
// then the first probe goes unanswered for the 60 s user time-out, checked
// at the next probe 10 s later; the rest is slack for a busy machine.
constexpr std::chrono::seconds vanishBound{130};

const std::string receiveError = "Receiving error on socket.\r\n";
const std::string carrierLost = "Carrier lost.\r\n";

std::string findIp() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// Two namespaces, "host side" (a) and "door side" (b), with 10.222.0.1 on
// a's end of the link and 10.222.0.2 on b's. Names carry the test's process
// id, so tests running at the same time never meet.
class NamespacePair {
public:
    enum Side { a, b };
    static constexpr const char* addressA = "10.222.0.1";

    NamespacePair() : prefix_("varnel-" + std::to_string(getpid())) {
        if (geteuid() != 0) {
            whyNot_ = "the tests don't run as root, so they can't make network namespaces";
            return;
        }
        ip_ = findIp();
        if (ip_.empty()) {
            whyNot_ = "iproute2's ip is not installed";
            return;
        }
        if (!ip("netns add " + name(a))) {
            whyNot_ = "`ip netns add` failed (no right to make network namespaces here)";
            return;
        }
        made_[a] = true;
        if (!ip("netns add " + name(b))) {
            whyNot_ = "`ip netns add` failed for the second namespace";
            return;
        }
        made_[b] = true;
        const bool linked =
            ip("link add va netns " + name(a) + " type veth peer name vb netns " + name(b)) &&
            ip("-n " + name(a) + " addr add " + std::string(addressA) + "/24 dev va") &&
            ip("-n " + name(b) + " addr add 10.222.0.2/24 dev vb") &&
            ip("-n " + name(a) + " link set lo up") && ip("-n " + name(b) + " link set lo up") &&
            ip("-n " + name(a) + " link set va up") && ip("-n " + name(b) + " link set vb up");
        if (!linked) whyNot_ = "the veth pair between the namespaces could not be set up";
    }
    ~NamespacePair() {
        for (Side side : {a, b}) {
            if (made_[side]) ip("netns del " + name(side));
        }
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    const std::string& whyNot() const { return whyNot_; }
    std::string name(Side side) const { return prefix_ + (side == a ? "-a" : "-b"); }

    // Sets that side's end of the link down: from then on nothing crosses,
    // and neither end is told.
    bool cut(Side side) {
        return ip("-n " + name(side) + " link set " + (side == a ? "va" : "vb") + " down");
    }

    // Runs f on a thread that has entered the side's namespace; a socket it
    // makes there stays in that namespace when the thread is gone.
    int inNamespace(Side side, const std::function<int()>& f) const {
        int result = -1;
        std::thread worker([&] {
            const int ns = open(("/run/netns/" + name(side)).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (setns(ns, CLONE_NEWNET) == 0) result = f();
            close(ns);
        });
        worker.join();
        return result;
    }

    // A listening TCP socket on a's address, port chosen by the system.
    int listenOnA(uint16_t* port) const {
        return inNamespace(a, [port] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            inet_pton(AF_INET, addressA, &address.sin_addr);
            socklen_t length = sizeof address;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(fd, 1) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                if (fd >= 0) close(fd);
                return -1;
            }
            *port = ntohs(address.sin_port);
            return fd;
        });
    }

    // A socket in b connected to a's address and port.
    int connectFromB(uint16_t port) const {
        return inNamespace(b, [port] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            inet_pton(AF_INET, addressA, &address.sin_addr);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (fd >= 0) close(fd);
                return -1;
            }
            return fd;
        });
    }

private:
    bool ip(const std::string& arguments) const {
        const std::string command = ip_ + " " + arguments + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    std::string prefix_;
    std::string ip_;
    std::string whyNot_;
    bool made_[2] = {false, false};
};

// The next connection on a listening socket, or -1 at the deadline.
int acceptWithin(int listener, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) > 0)
            return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
}

class VanishedPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.whyNot().empty()) {
            if (std::getenv("VARNEL_TEST_REQUIRE_NETNS") != nullptr) {
                FAIL() << "can't cut a link between network namespaces: " << net.whyNot();
            }
            GTEST_SKIP() << "no network namespaces to cut a link between: " << net.whyNot();
        }
    }

    NamespacePair net;
    TempDir dir;
};

// The caller sits idle on a pseudo-terminal; the door runs in the door-side
// namespace and the host in the other. The host's link is cut: the door ends
// with the receive error and exit code 3, within the bound.
TEST_F(VanishedPeerTest, HostLinkCutWhileTheCallerIsIdleEndsWithTheReceiveError) {
    uint16_t port = 0;
    const int listener = net.listenOnA(&port);
    ASSERT_GE(listener, 0);
    Pty caller;
    ProcessOptions options;
    options.netns = net.name(NamespacePair::b);
    auto door =
        startDoorOnLine({"O=c", "H=3", "DNS=0",
                         "A=" + std::string(NamespacePair::addressA) + "+" + std::to_string(port),
                         "L=" + dir.file("capture.log")},
                        caller.slave(), options);
    const int host = acceptWithin(listener, within(longWait));
    close(listener);
    ASSERT_GE(host, 0) << printable(door->stdoutText());
    StreamReader fromDoor(host);  // takes the door's requests, so nothing waits unacknowledged
    const std::string welcome = "Welcome to the far host\r\n";
    ASSERT_EQ(write(host, welcome.data(), welcome.size()), ssize_t(welcome.size()));
    ASSERT_TRUE(caller.output().waitFor(welcome, within(longWait)))
        << printable(caller.output().text());
    ASSERT_TRUE(fromDoor.waitFor(doBinary, within(shortWait)));

    ASSERT_TRUE(net.cut(NamespacePair::a));
    const int code = door->waitExit(within(vanishBound));
    ASSERT_NE(code, Process::timedOut)
        << "the door still ran " << vanishBound.count() << " s after the host's link was cut";
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(caller.output().waitFor(receiveError, within(shortWait)))
        << printable(caller.output().text());
    const std::string capture = dir.read("capture.log");
    EXPECT_TRUE(capture.ends_with("Socket error in thread main log file closed.\r\n"))
        << printable(capture);
    EXPECT_NE(capture.find(receiveError), std::string::npos) << printable(capture);
    expectNoSanitizerReport(*door);
}

// A telnet BBS's caller: the caller's connection crosses the link (the BBS
// listens in one namespace, the caller connects from the other), the host is
// on loopback. The caller's link is cut while they are idle: carrier lost,
// exit code 2, within the bound.
TEST_F(VanishedPeerTest, TelnetCallerLinkCutWhileIdleIsCarrierLost) {
    uint16_t port = 0;
    const int listener = net.listenOnA(&port);
    ASSERT_GE(listener, 0);
    const int callerEnd = net.connectFromB(port);
    ASSERT_GE(callerEnd, 0);
    const int bbsEnd = acceptWithin(listener, within(shortWait));
    close(listener);
    ASSERT_GE(bbsEnd, 0);
    StreamReader callerSees(callerEnd);

    ScriptedTelnetHost host({hostSends("Welcome\r\n")});
    auto door = startDoorOnLine(
        {"O=ct", "H=3", "A=" + host.hostSpec(), "L=" + dir.file("capture.log")}, bbsEnd);
    close(bbsEnd);  // the door has its own copy, as from a BBS
    ASSERT_TRUE(callerSees.waitFor("Welcome\r\n", within(longWait)))
        << printable(callerSees.text());

    ASSERT_TRUE(net.cut(NamespacePair::b));
    const int code = door->waitExit(within(vanishBound));
    ASSERT_NE(code, Process::timedOut)
        << "the door still ran " << vanishBound.count() << " s after the caller's link was cut";
    EXPECT_EQ(code, 2);
    const std::string capture = dir.read("capture.log");
    EXPECT_NE(capture.find(carrierLost), std::string::npos) << printable(capture);
    EXPECT_TRUE(capture.ends_with(closedNormally)) << printable(capture);
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));
    expectNoSanitizerReport(*door);
}

}  // namespace
}  // namespace e2e

// Service and host lookups in their worker threads, connecting, and the
// connect line. Uses the machine's own services database and resolver with
// names that answer locally (localhost, loopback addresses, .invalid), and
// loopback hosts on IPv4 and IPv6.
#include "net/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "core/relay.h"
#include "net/connect.h"
#include "support/telnet_host.h"

namespace {

tcpip::IpAddress addressOf(const char* text) {
    tcpip::IpAddress a{};
    EXPECT_TRUE(tcpip::parseNumericAddress(text, &a)) << text;
    return a;
}

std::string textOf(const tcpip::IpAddress& address) {
    char text[tcpip::addressTextSize];
    const int length = tcpip::formatAddress(address, text);
    return std::string(text, static_cast<size_t>(length));
}

std::string readFile(int fd) {
    std::string got;
    char buffer[1024];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/varnel-lookup-XXXXXX";
        capture = mkstemp(path);
        if (capture >= 0 && capture <= 2) {
            // Another test in this process may have closed 0 to 2; a handle
            // of 0 means "none" to the relay.
            const int moved = fcntl(capture, F_DUPFD_CLOEXEC, 3);
            close(capture);
            capture = moved;
        }
        ASSERT_GE(capture, 3);
        unlink(path);
        fresh();
    }

    void TearDown() override {
        stop(relay, exitNormal, threadMain);
        relay.outHandles[1] = 0;
        relay.socketOpen = 0;
        relay.hosts[0].name = nullptr;
        closeSemaphores();
        close(capture);
    }

    // Every lookup of the test has settled, so no worker holds these.
    static void closeSemaphores() {
        DosCloseEventSem(relay.svcLookup.done);
        DosCloseEventSem(relay.hostLookup.done);
        DosCloseMutexSem(relay.svcLookup.lock);
        DosCloseMutexSem(relay.hostLookup.lock);
        relay.svcLookup.done = relay.hostLookup.done = nullptr;
        relay.svcLookup.lock = relay.hostLookup.lock = nullptr;
    }

    // A newly set-up relay whose messages go to the capture file.
    void fresh() {
        if (relay.svcLookup.done != nullptr) closeSemaphores();
        ASSERT_EQ(setUp(relay), 0);
        relay.displayOn = 0;
        ASSERT_EQ(ftruncate(capture, 0), 0);
        lseek(capture, 0, SEEK_SET);
        relay.outHandles[1] = static_cast<HFILE>(capture);
    }

    // Called right after a lookup ran: a worker abandoned at its time-out
    // (wanted is then 0) still runs, and must finish before its record is
    // used again or the test ends. It posts `done` when it does.
    static void settle(HEV done, HMTX lock, const int& wanted) {
        DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
        const bool abandoned = wanted == 0;
        DosReleaseMutexSem(lock);
        if (abandoned) {
            EXPECT_EQ(DosWaitEventSem(done, 30000), NO_ERROR);
            // It posts holding `lock`; once we hold it, it has let go of the record.
            DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
            DosReleaseMutexSem(lock);
        }
    }
    static void settleHost() {
        settle(relay.hostLookup.done, relay.hostLookup.lock, relay.hostLookup.wanted);
    }
    static void settleService() {
        settle(relay.svcLookup.done, relay.svcLookup.lock, relay.svcLookup.wanted);
    }

    HostEntry& host(const char* name, uint16_t port, const char* service) {
        HostEntry& h = relay.hosts[0];
        h.name = names.emplace_back(name).data();
        h.port = port;
        h.service = service;
        h.serviceNamed = 0;
        relay.hostCount = 1;
        return h;
    }

    int capture = -1;
    std::deque<std::string> names;  // host names stay put while the test runs
};

struct ServiceCase {
    const char* service;
    uint16_t port;
    int named;
};

TEST_F(Lookup, ServiceNamesBecomePorts) {
    const ServiceCase cases[] = {
        {"telnet", 23, 1}, {"ssh", 22, 1}, {"nosuchservice", 23, 0}, {"", 23, 0}};
    for (const ServiceCase& c : cases) {
        HostEntry& h = host("localhost", 0, c.service);
        h.serviceNamed = 7;  // must be cleared when the service is unknown
        relay.svcLookup.service = h.service;
        relay.svcLookup.portOut = &h.port;
        relay.svcLookup.foundOut = &h.serviceNamed;
        EXPECT_EQ(lookupService(relay, 0), 0) << c.service;
        settleService();
        EXPECT_EQ(h.port, c.port) << c.service;
        EXPECT_EQ(h.serviceNamed, c.named) << c.service;
        EXPECT_EQ(relay.svcLookup.thread.load(), 0u);
    }
}

struct HostCase {
    const char* name;
    uint16_t timeoutMs;
    const char* address;  // expected first in the caller's list; nullptr: the list stays empty
    int resolved;         // -1: depends on the machine's reverse lookup
};

TEST_F(Lookup, HostNamesAndAddresses) {
    const HostCase cases[] = {
        {"localhost", 8000, "127.0.0.1", 1},
        {"127.0.0.1", 8000, "127.0.0.1", -1},
        {"::1", 8000, "::1", -1},
        // TEST-NET: no reverse entry, yet the address stays in place.
        {"192.0.2.1", 3000, "192.0.2.1", 0},
        // Given up at once (DNS=0): the address is taken before any wait.
        {"192.0.2.7", 0, "192.0.2.7", 0},
        {"2001:db8::7", 0, "2001:db8::7", 0},
        {"nosuchhost.invalid", 8000, nullptr, 0},
        // A leading digit no longer makes an address: these are names.
        {"3com.invalid", 8000, nullptr, 0},
        {"10.0.0.256", 8000, nullptr, 0},
    };
    for (const HostCase& c : cases) {
        host(c.name, 23, nullptr);
        relay.dnsTimeoutMs = c.timeoutMs;
        tcpip::AddressList addresses{};
        relay.hostLookup.addrOut = &addresses;
        EXPECT_EQ(lookupHost(relay, 0), 0);
        settleHost();
        if (c.address == nullptr) {
            EXPECT_EQ(addresses.count, 0) << c.name;
        } else {
            ASSERT_GE(addresses.count, 1) << c.name;
            EXPECT_EQ(textOf(addresses.addresses[0]), c.address) << c.name;
        }
        // The resolver's answer is there (with a name) exactly when it resolved.
        if (c.resolved >= 0) {
            EXPECT_EQ(relay.hostLookup.entry != nullptr, c.resolved == 1) << c.name;
        }
        if (relay.hostLookup.entry != nullptr) {
            EXPECT_NE(relay.hostLookup.entry->name[0], '\0') << c.name;
        }
        fresh();
    }
}

TEST_F(Lookup, ConnectsAndDescribesTheConnection) {
    using varneltest::Loopback;
    const struct {
        Loopback family;
        const char* name;
        const char* address;
    } cases[] = {{Loopback::ipv4, "127.0.0.1", "127.0.0.1"}, {Loopback::ipv6, "::1", "::1"}};
    for (const auto& c : cases) {
        varneltest::ScriptedTelnetHost listener({}, c.family);
        host(c.name, listener.port(), nullptr);
        char line[connectLineSize];
        ASSERT_EQ(connectHost(relay, line, 0), 0) << c.name;
        settleHost();
        EXPECT_EQ(relay.socketOpen.load(), 1);
        EXPECT_EQ(textOf(relay.hostAddress), c.address);
        const tcpip::HostEnt* entry = relay.hostLookup.entry;
        EXPECT_EQ(std::string(line),
                  "Connected to " + std::string(entry ? entry->name : "unknown host") + " (" +
                      c.address + ") on port " + std::to_string(listener.port()) + "\r\n");
        EXPECT_EQ(readFile(capture), "") << "the line is shown by start-up, not here";

        EXPECT_TRUE(listener.waitConnected(varneltest::within(varneltest::shortWait)))
            << "the host saw the connection";
        // The relay's socket blocks like any other: a read waits for data.
        EXPECT_EQ(fcntl(relay.socket, F_GETFL) & O_NONBLOCK, 0);
        close(relay.socket);
        relay.socketOpen = 0;
        fresh();
    }
}

TEST_F(Lookup, RefusedConnectionNamesTheHost) {
    varneltest::ClosedPort closed4(varneltest::Loopback::ipv4);
    varneltest::ClosedPort closed6(varneltest::Loopback::ipv6);
    struct Case {
        const char* name;
        uint16_t port;
    } cases[] = {
        {"localhost", closed4.port()}, {"127.0.0.2", closed4.port()}, {"::1", closed6.port()}};
    for (const Case& c : cases) {
        host(c.name, c.port, nullptr);
        relay.dnsTimeoutMs = 3000;
        char line[connectLineSize];
        EXPECT_EQ(connectHost(relay, line, 0), exitRefused) << c.name;
        settleHost();
        EXPECT_EQ(relay.endingThread.load(), threadMain);
        EXPECT_EQ(relay.socketOpen.load(), 0);
        const tcpip::HostEnt* entry = relay.hostLookup.entry;
        const std::string expected =
            entry ? "Can't connect to host " + std::string(entry->name) + ".\r\n"
                  : "Can't connect to unknown host.\r\n";
        EXPECT_EQ(readFile(capture), expected) << c.name;
        fresh();
    }
}

TEST_F(Lookup, ServiceNameIsNamedInTheLine) {
    // The line names the address that connected, so something must answer
    // on the telnet port: a listener of our own where the machine lets us
    // (root, port free), else whatever runs there.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(23);
    const bool ours =
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0;

    host("127.0.0.1", 0, "telnet");
    char line[connectLineSize] = {};
    const int result = connectHost(relay, line, 0);
    settleService();
    settleHost();
    EXPECT_EQ(relay.hosts[0].port, 23);
    EXPECT_EQ(relay.hosts[0].serviceNamed, 1);
    if (ours) {
        EXPECT_EQ(result, 0);
    }
    if (result == 0) {
        const std::string text(line);
        EXPECT_NE(text.find(" (127.0.0.1) using service telnet\r\n"), std::string::npos) << text;
        close(relay.socket);
        relay.socketOpen = 0;
    }
    close(listener);
}

TEST_F(Lookup, UnresolvedNameStopsBeforeAnySocket) {
    for (const char* name : {"nosuchhost.invalid", "1984.invalid"}) {
        host(name, 0, nullptr);
        relay.socket = 0;
        char line[connectLineSize];
        EXPECT_EQ(connectHost(relay, line, 0), exitNetwork) << name;
        settleHost();
        EXPECT_EQ(relay.endingThread.load(), threadMain);
        EXPECT_EQ(relay.socket.load(), 0);
        EXPECT_EQ(readFile(capture), "Can't resolve host name.\r\n") << name;
        fresh();
    }
}

TEST_F(Lookup, NothingHappensOnceStopped) {
    host("localhost", 1, nullptr);
    stop(relay, exitCarrierLost, threadComm);
    char line[connectLineSize];
    EXPECT_EQ(connectHost(relay, line, 0), exitCarrierLost);
    EXPECT_EQ(relay.socketOpen.load(), 0);
}

struct LineCase {
    const char* what;
    std::string name;
    const char* address;
    std::string service;
    int named;
    uint16_t port;
    std::string expected;  // whole line; empty: checked by shape below
};

TEST(ConnectLine, PiecesAndCuts) {
    const std::string longName(300, 'n');
    const std::string longService(300, 's');
    const LineCase cases[] = {
        {"port", "localhost", "127.0.0.1", "", 0, 23,
         "Connected to localhost (127.0.0.1) on port 23\r\n"},
        {"zeroByteAndLargePort", "h", "10.0.0.255", "", 0, 65535,
         "Connected to h (10.0.0.255) on port 65535\r\n"},
        {"service", "host.example", "192.0.2.1", "telnet", 1, 23,
         "Connected to host.example (192.0.2.1) using service telnet\r\n"},
        {"serviceNotFound", "h", "192.0.2.1", "nosuch", 0, 23,
         "Connected to h (192.0.2.1) on port 23\r\n"},
        {"ipv6", "name", "2001:db8::7", "", 0, 23,
         "Connected to name (2001:db8::7) on port 23\r\n"},
        {"ipv6Service", "h", "::1", "telnet", 1, 23,
         "Connected to h (::1) using service telnet\r\n"},
        {"longName", longName, "255.255.255.255", "", 0, 65535, ""},
        {"longNameLongIpv6", longName, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", 0, 65535, ""},
        {"longIpv6LongService", longName, "1111:2222:3333:4444:5555:6666:7777:8888", longService, 1,
         1, ""},
        {"longNameAndService", longName, "255.255.255.255", longService, 1, 1, ""},
        {"shortNameLongService", "h", "1.2.3.4", longService, 1, 1, ""},
        {"longNameShortService", longName, "1.2.3.4", "telnet", 1, 1, ""},
    };
    for (const LineCase& c : cases) {
        char buffer[connectLineSize + 64];
        std::memset(buffer, 'Z', sizeof buffer);
        const int length = buildConnectLine(buffer, c.name.c_str(), addressOf(c.address),
                                            c.named ? c.service.c_str() : nullptr, c.named, c.port);
        for (size_t i = connectLineSize; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 'Z') << c.what << ": overran the line buffer";
        }
        const std::string line(buffer);
        EXPECT_EQ(static_cast<int>(line.size()), length) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(line, c.expected) << c.what;
            continue;
        }
        // Too long: cut to the buffer, but every fixed piece is still there.
        EXPECT_EQ(length, connectLineSize - 1) << c.what;
        EXPECT_EQ(line.rfind("Connected to ", 0), 0u) << c.what;
        EXPECT_NE(line.find(std::string(" (") + c.address + ")"), std::string::npos) << c.what;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << c.what;
        const size_t nameKept = line.find(" (") - 13;
        if (c.named) {
            const size_t at = line.find(") using service ");
            ASSERT_NE(at, std::string::npos) << c.what;
            const size_t serviceKept = line.size() - 2 - (at + 16);
            // A short piece is kept whole; two long ones share the room.
            if (c.name.size() < 20) {
                EXPECT_EQ(nameKept, c.name.size()) << c.what;
            }
            if (c.service.size() < 20) {
                EXPECT_EQ(serviceKept, c.service.size()) << c.what;
            }
            EXPECT_GT(nameKept, 0u) << c.what;
            EXPECT_GT(serviceKept, 0u) << c.what;
        } else {
            EXPECT_NE(line.find(") on port " + std::to_string(c.port) + "\r\n"), std::string::npos)
                << c.what;
        }
    }
}

// The sysop's line for a host that can't be reached: every address tried,
// in the order it failed, with the port and the reason; a silent one names
// the bound it was given.
TEST(ConnectFailureText, NamesEachAddressAndWhy) {
    using tcpip::ConnectFault;
    const ConnectTry twoFamilies[] = {{addressOf("::1"), ConnectFault::refused},
                                      {addressOf("127.0.0.1"), ConnectFault::noAnswer}};
    const ConnectTry unreachable[] = {{addressOf("192.0.2.7"), ConnectFault::unreachable}};
    const ConnectTry other[] = {{addressOf("192.0.2.7"), ConnectFault::other}};
    struct Case {
        const char* given;
        const char* name;
        uint16_t port;
        const ConnectTry* tries;
        int count;
        uint32_t boundMs;
        std::string expected;
    };
    const Case cases[] = {
        {"localhost+2323=Games", "localhost", 2323, twoFamilies, 2, 30000,
         "can't connect to host \"localhost+2323=Games\" (localhost): ::1 port 2323 refused "
         "(nothing listens on that port); 127.0.0.1 port 2323 no answer within 30 s"},
        {"raw:door.test:7000", "door.test", 7000, twoFamilies + 1, 1, 1500,
         "can't connect to host \"raw:door.test:7000\" (door.test): 127.0.0.1 port 7000 no "
         "answer within 1500 ms"},
        {"192.0.2.7", "192.0.2.7", 23, unreachable, 1, 30000,
         "can't connect to host \"192.0.2.7\" (192.0.2.7): 192.0.2.7 port 23 unreachable (no "
         "route to it)"},
        {"192.0.2.7", "192.0.2.7", 23, other, 1, 30000,
         "can't connect to host \"192.0.2.7\" (192.0.2.7): 192.0.2.7 port 23 failed"},
        // Nothing tried (the bound passed before any verdict): the entry alone.
        {"x", "x", 23, nullptr, 0, 30000, "can't connect to host \"x\" (x)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connectFailureText(c.given, c.name, c.port, c.tries, c.count, c.boundMs),
                  c.expected);
    }
}

}  // namespace

// A host that greets and closes without reading what the door sent: its
// kernel answers the unread bytes with a reset, which the door's read meets
// after the greeting. The run must end as the host's close every time, with
// the greeting on the caller's screen and in the capture log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "caller_line.h"

namespace e2e {
namespace {

// Listens on a free loopback port; takes one connection, sends the greeting,
// waits until the door's first bytes are in (and leaves them unread) and
// closes: a close with unread data, which the kernel turns into a reset.
class RudeHost {
public:
    RudeHost() {
        listener_ = listenOnLoopback(&port_);
        EXPECT_GE(listener_, 0);
    }
    ~RudeHost() { close(listener_); }
    RudeHost(const RudeHost&) = delete;
    RudeHost& operator=(const RudeHost&) = delete;

    uint16_t port() const { return port_; }

    // True once the greeting was sent and the connection closed with the
    // door's bytes unread.
    bool greetAndClose(const std::string& greeting) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, int(longWait.count())) != 1) return false;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        const bool sent = send(connection, greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
                          ssize_t(greeting.size());
        // The rlogin handshake comes at once, a telnet door's option
        // requests once the host has spoken.
        pollfd door{connection, POLLIN, 0};
        const bool doorSpoke = poll(&door, 1, int(longWait.count())) == 1;
        close(connection);
        return sent && doorSpoke;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
};

struct UnreadCase {
    const char* name;
    std::string hostWord;  // before 127.0.0.1+<port>
    std::string greeting;  // what the host sends
    std::string shown;     // what the caller sees of it
    std::vector<std::string> words{};
};

void PrintTo(const UnreadCase& row, std::ostream* out) {
    *out << row.name;
}

class HostClosesUnread : public ::testing::TestWithParam<UnreadCase> {};

// The door's unread bytes: a telnet host's are the door's option requests,
// an rlogin host's the handshake.
TEST_P(HostClosesUnread, EndsAsTheHostsCloseEveryTime) {
    const UnreadCase& row = GetParam();
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        RudeHost host;
        std::vector<std::string> words = row.words;
        words.push_back("A=" + row.hostWord + "127.0.0.1+" + std::to_string(host.port()));
        words.push_back("L=" + dir.file("capture.log"));
        auto door = startDoor(words);
        ASSERT_TRUE(host.greetAndClose(row.greeting));

        ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
        const ScreenParts screen = splitStatistics(door->stdoutText());
        EXPECT_EQ(printable(afterOpening(screen.relay, host.port())), printable(row.shown));
        EXPECT_EQ(printable(dir.read("capture.log")),
                  printable(door->stdoutText() + closedNormally));
    }
}

const std::string busy = "All nodes are busy, call back later.\r\n";

const UnreadCase unreadCases[] = {
    {"Telnet", "", busy, busy},
    // An rlogin server's first byte, a NUL, says the handshake was taken.
    {"Rlogin", "rlogin:bbs@", "\0"s + busy, busy, {"RC=bbs"}},
};

INSTANTIATE_TEST_SUITE_P(Hosts, HostClosesUnread, ::testing::ValuesIn(unreadCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

// A telnet caller who attacks the door's side of the protocol: the real door
// on a TCP caller's line (handed over as a telnet BBS does), a scripted
// telnet host behind it. The door must live through it, answer within its
// limits, and still relay the caller's typing afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "caller_line.h"
#include "support/telnet_host.h"

namespace e2e {
namespace {

// How many TERMINAL-TYPE requests the door sends one caller at most.
constexpr size_t typeRequestsMax = 3;

size_t countOf(const std::string& text, const std::string& pattern) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(pattern, at)) != std::string::npos; at += pattern.size()) {
        ++count;
    }
    return count;
}

struct FloodCase {
    const char* name;
    const char* emulation;  // the drop file's: "1" graphics, "0" plain
    size_t segment;         // bytes per send; 0: the whole flood in one
};

void PrintTo(const FloodCase& row, std::ostream* out) {
    *out << row.name;
}

class TerminalTypeFlood : public ::testing::TestWithParam<FloodCase> {};

// IAC WILL TERMINAL-TYPE, then 1,400 pairs of WONT and WILL (8.4 KB) while
// the caller reads nothing: each WILL once bought a fresh request for the
// type, twice the bytes that came in, and overran the serial input thread's
// answers on its stack. Now every toggle is answered, the type is asked for
// a few times at most, and typing after the flood reaches the host.
TEST_P(TerminalTypeFlood, NoCrashFewRequestsTypingStillRelayed) {
    const FloodCase& row = GetParam();
    TempDir dir;
    BbsListener bbs;
    const int caller = bbs.connectCaller();
    ASSERT_GE(caller, 0);
    const int doorEnd = bbs.accept();
    ASSERT_GE(doorEnd, 0);
    ScriptedTelnetHost host({hostSends("hello\r\n")});
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", row.emulation));
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    auto door = startDoor({"A=" + host.hostSpec(), "F3=" + dir.file("door32.sys")}, options);
    close(doorEnd);

    // The relay runs (the host's greeting came through); then the caller
    // stops reading and floods.
    {
        StreamReader before(caller, false);
        ASSERT_TRUE(before.waitFor("hello\r\n", within(longWait))) << printable(before.text());
        before.stopReading();
    }
    const std::string willType = willTermType;
    std::string flood = willType;
    for (int i = 0; i < 1400; ++i) flood += wontTermType + willType;
    const int one = 1;
    ASSERT_EQ(setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    const size_t segment = row.segment != 0 ? row.segment : flood.size();
    for (size_t at = 0; at < flood.size(); at += segment) {
        const std::string part = flood.substr(at, segment);
        ASSERT_EQ(send(caller, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    }

    // The caller reads again and types.
    StreamReader after(caller, false);
    const std::string typed = "ok\r\n";
    ASSERT_EQ(send(caller, typed.data(), typed.size(), MSG_NOSIGNAL), ssize_t(typed.size()));
    EXPECT_TRUE(host.waitReceived("ok\r\n", within(longWait)))
        << printable(host.received()) << " / door: " << printable(door->stderrText());
    host.closeConnection();

    EXPECT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
    expectNoSanitizerReport(*door);
    ASSERT_TRUE(after.waitEnd(within(shortWait)));
    const std::string answers = after.text();
    // Every WONT is confirmed, every WILL after it agreed to; the type is
    // asked for once for the first agreement and a few times in all.
    EXPECT_EQ(countOf(answers, "\xff\xfe\x18"), 1400u);
    EXPECT_EQ(countOf(answers, doTermType), 1400u);
    EXPECT_EQ(countOf(answers, sendTermType), typeRequestsMax);
    close(caller);
}

const FloodCase floods[] = {
    {"GraphicsOnePacket", "1", 0},
    {"GraphicsSegments", "1", 1448},
    {"PlainOnePacket", "0", 0},
    {"PlainSegments", "0", 1448},
};

INSTANTIATE_TEST_SUITE_P(Floods, TerminalTypeFlood, ::testing::ValuesIn(floods),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

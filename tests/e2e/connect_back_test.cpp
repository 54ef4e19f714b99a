// CB= with the real binary when it can't be used: a BBS port that refuses,
// and an address that isn't this machine's; either ends the door at start-up
// with exit code 1, the host never called, and standard error says why. The
// working line is tried by the ENiGMA½ stand-in (bbs_setup_test.cpp).
#include <gtest/gtest.h>

#include "caller_line.h"

namespace e2e {
namespace {

TEST(ConnectBackRefused, PortOrAddressThatCantBeUsed) {
    ClosedPort nobody;
    const std::string refusedPort = std::to_string(nobody.port());
    struct Row {
        std::string value;
        std::string screen;
        std::string told;
    };
    const Row rows[] = {
        {refusedPort, "Can't connect to the caller's line.\r\n",
         "varnel: CB=" + refusedPort +
             ": can't connect to the BBS's port for the caller: refused\n"},
        {"192.0.2.7:" + refusedPort, "Malformed CB= option: see the manual.\r\n",
         "varnel: CB=192.0.2.7:" + refusedPort +
             ": not a loopback address (\"remote:\" before it allows another machine's)\n"},
        {"localhost:23", "Malformed CB= option: see the manual.\r\n",
         "varnel: CB=localhost:23: not a numeric address (names are not looked up)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        ScriptedTelnetHost host;
        auto door = startDoor({"CB=" + row.value, "A=" + host.hostSpec()});
        EXPECT_EQ(finishDoor(*door), 1);
        EXPECT_EQ(printable(door->stdoutText()), printable(row.screen + banner));
        EXPECT_EQ(door->stderrText(), row.told);
        EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
    }
}

}  // namespace
}  // namespace e2e

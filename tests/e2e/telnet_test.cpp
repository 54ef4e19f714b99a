// The door as a telnet client against a scripted host on the loopback: the
// banner and connect line, the option negotiation, what reaches the caller,
// the logs, and how a connection that can't be made ends the run.
#include <gtest/gtest.h>

#include <thread>

#include "door.h"

namespace e2e {
namespace {

using namespace std::string_literals;  // telnet commands hold NUL bytes (written \0 or \x00)

// Our requests after the host's first block, with the default settings.
const std::string doWillBinary = "\xff\xfd\x00\xff\xfb\x00"s;

// Waits for the door's exit and the end of its screen output.
int finish(Process& door) {
    const int code = door.waitExit(within(longWait));
    EXPECT_TRUE(door.out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(door);
    return code;
}

TEST(TelnetHost, ClosingHostEndsTheRunNormallyWithTheStatisticsLine) {
    ScriptedTelnetHost host({hostSends("Hello, caller.\r\n"), hostExpects(doWillBinary)});
    ProcessOptions options;
    options.env = {"VARNEL.X=1"};  // a stray word in the environment is no error
    auto door = startDoor({"A=" + host.hostSpec()}, options);

    ASSERT_TRUE(door->readUntil("Connected to ", within(longWait)))
        << printable(door->stdoutText());
    ASSERT_TRUE(host.waitScriptDone(within(longWait)));
    ASSERT_EQ(host.failure(), "");
    // The statistics line needs a run of a second or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    host.closeConnection();

    ASSERT_EQ(finish(*door), 0);
    const ScreenParts screen = splitStatistics(door->stdoutText());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(screen.relay, match, connectLine(host.port())))
        << printable(screen.relay);
    EXPECT_EQ(printable(screen.relay), printable(banner + match.str(0) + "Hello, caller.\r\n"));
    ASSERT_NE(screen.statistics, "") << printable(door->stdoutText());
    // Everything the caller was sent is counted, the banner and connect line too.
    EXPECT_EQ(screen.toCaller, screen.relay.size());
    EXPECT_EQ(screen.fromCaller, 0u);
    // Nothing but our two requests: the host never agreed, so no ECHO request.
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));
    EXPECT_EQ(printable(host.received()), printable(doWillBinary));
}

// One whole negotiation, with every log: the host agrees to BINARY both ways,
// is asked to echo, asks for the terminal type twice and tries an option we
// don't know; then binary data passes unchanged.
TEST(TelnetHost, NegotiatesAndLogsTheWholeSession) {
    TempDir dir;
    // Still text mode: a graphics caller gets every bit, and a NUL that
    // follows no CR.
    const std::string firstBlock = "Hi \xc1\x00!\r\n"s;
    const std::string binaryData = "bin\xe1\x00\xff\xff!"s;
    ScriptedTelnetHost host({
        hostSends(firstBlock),
        hostExpects(doWillBinary),
        hostSends("\xff\xfb\x00\xff\xfd\x00"s),  // WILL BINARY, DO BINARY: no answers
        hostExpects("\xff\xfd\x01"),             // then we ask the host to echo
        hostSends("\xff\xfb\x01"),               // WILL ECHO: settled, no answer
        hostSends("\xff\xfd\x18"),               // DO TERMINAL-TYPE
        hostExpects("\xff\xfb\x18"),
        hostSends("\xff\xfa\x18\x01\xff\xf0"),  // SEND
        hostExpects("\xff\xfa\x18\x00vt100\xff\xf0"s),
        hostSends("\xff\xfa\x18\x01\xff\xf0"),
        hostExpects("\xff\xfa\x18\0DEC-VT100\xff\xf0"s),
        hostSends("\xff\xfd\x1f"),  // DO 31, unknown
        hostExpects("\xff\xfc\x1f"),
        hostSends("\xff\xfb\x1f"),  // WILL 31: the host's side, refused with DONT
        hostExpects("\xff\xfe\x1f"),
        hostSends(binaryData),
        hostCloses(),
    });
    auto door = startDoor({"A=" + host.hostSpec(), "L=" + dir.file("capture.log"),
                           "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")});

    ASSERT_TRUE(host.waitScriptDone(within(longWait)));
    EXPECT_EQ(host.failure(), "");
    ASSERT_EQ(finish(*door), 0);

    const std::string sent = doWillBinary + "\xff\xfd\x01"s + "\xff\xfb\x18"s +
                             "\xff\xfa\x18\x00vt100\xff\xf0"s + "\xff\xfa\x18\0DEC-VT100\xff\xf0"s +
                             "\xff\xfc\x1f\xff\xfe\x1f"s;
    EXPECT_EQ(printable(host.received()), printable(sent));

    const std::string screen = door->stdoutText();
    const ScreenParts parts = splitStatistics(screen);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parts.relay, match, connectLine(host.port())));
    EXPECT_EQ(printable(parts.relay),
              printable(banner + match.str(0) + firstBlock + "bin\xe1\x00\xff!"s));

    // The capture log holds what the caller was sent, the statistics line
    // included; the raw log what the host sent, commands and all.
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
    const std::string hostSent = firstBlock + "\xff\xfb\x00\xff\xfd\x00"s + "\xff\xfb\x01" +
                                 "\xff\xfd\x18" + "\xff\xfa\x18\x01\xff\xf0" +
                                 "\xff\xfa\x18\x01\xff\xf0" + "\xff\xfd\x1f\xff\xfb\x1f" +
                                 binaryData;
    EXPECT_EQ(printable(dir.read("raw.log")), printable(hostSent + closedNormally));
    std::string trace =
        "Receive binary is on.\r\n"
        "Transmit binary is on.\r\n"
        "Receive echo is on.\r\n"
        "Terminal mode capabilities requested.\r\n"
        "vt100 is new terminal type.\r\n"
        "DEC-VT100 is new terminal type.\r\n"
        "\x1f Unknown telnet command\r\n"
        "\x1f Unknown telnet command\r\n";
    if (!parts.statistics.empty()) trace += parts.statistics;
    EXPECT_EQ(printable(dir.read("debug.log")), printable(trace + closedNormally));
}

// A caller with a plain 7-bit terminal (O=7): no BINARY, everything the host
// sends is cut to 7 bits, and the terminal type is refused.
TEST(TelnetHost, TextModeMasksTheEighthBitAndRefusesBinary) {
    ScriptedTelnetHost host({
        hostSends("A\xc1\0B\x80\xff\xff."s),
        hostExpects("\xff\xfd\x01"),  // only the ECHO request
        hostSends("\xff\xfd\x18"),    // DO TERMINAL-TYPE
        hostExpects("\xff\xfc\x18"),
        hostSends("\xff\xfb\x00"s),  // WILL BINARY
        hostExpects("\xff\xfe\x00"s),
        hostSends("\xff\xfa\x18\x01\xff\xf0\xe9nd"),  // SEND: no answer; then text
        hostCloses(),
    });
    auto door = startDoor({"A=" + host.hostSpec(), "O=7"});
    ASSERT_TRUE(host.waitScriptDone(within(longWait)));
    EXPECT_EQ(host.failure(), "");
    ASSERT_EQ(finish(*door), 0);

    EXPECT_EQ(printable(host.received()), printable("\xff\xfd\x01\xff\xfc\x18\xff\xfe\x00"s));
    const ScreenParts parts = splitStatistics(door->stdoutText());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parts.relay, match, connectLine(host.port())));
    // 0xC1 -> 'A', NUL dropped, 0x80 -> NUL, IAC IAC -> 0xFF (unmasked), 0xE9 -> 'i'.
    EXPECT_EQ(printable(parts.relay.substr(match.position(0) + match.length(0))),
              printable("AAB\x00\xff.ind"s));
}

TEST(TelnetHost, UnresolvableNameEndsWithNetworkError) {
    TempDir dir;
    auto door = startDoor({"A=no-such-host.invalid", "DNS=5", "D=" + dir.file("debug.log")});
    ASSERT_EQ(finish(*door), 3);
    const ScreenParts parts = splitStatistics(door->stdoutText());
    EXPECT_EQ(printable(parts.relay), printable("Can't resolve host name.\r\n"));
    // The sysop is told which name.
    EXPECT_TRUE(door->err()->waitEnd(within(shortWait)));
    EXPECT_EQ(door->stderrText(), "varnel: can't resolve host name \"no-such-host.invalid\"\n");
    EXPECT_EQ(printable(dir.read("debug.log")),
              printable(parts.statistics + "Socket error in thread main log file closed.\r\n"));
}

TEST(TelnetHost, RefusedConnectionEndsWithCodeOneAndNoStatistics) {
    TempDir dir;
    ClosedPort nobody;
    auto door =
        startDoor({"A=127.0.0.1+" + std::to_string(nobody.port()), "L=" + dir.file("capture.log")});
    ASSERT_EQ(finish(*door), 1);
    const std::string screen = door->stdoutText();
    // The reverse lookup of 127.0.0.1 may or may not find a name.
    EXPECT_TRUE(std::regex_match(
        screen, std::regex("Can't connect to (host [^\r\n]+|unknown host)\\.\r\n")))
        << printable(screen);
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
}

}  // namespace
}  // namespace e2e

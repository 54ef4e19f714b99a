// Hosts that stay in telnet's text mode (BINARY refused or never offered) and
// send CP437 art, to a caller on a pty line: a graphics caller gets every bit
// (as UTF-8 with O=u), a plain caller (O=7) seven, and the caller's line, the
// screen and the capture log agree. A scripted host, then busybox telnetd.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "caller_line.h"
#include "real_servers.h"

#ifndef VARNEL_TEST_DATA
#error "VARNEL_TEST_DATA must name the test data directory"
#endif

namespace e2e {
namespace {

const std::string wontBinary = "\xff\xfc\x00"s;
const std::string dontBinary = "\xff\xfe\x00"s;

// The CP437 bytes as UTF-8, from the fixture of the high half written by
// Python (tests/data/cp437/high_half.utf8: bytes 128 to 255 in order, each as
// one UTF-8 sequence); bytes below 128 are the same in both.
std::string cp437ToUtf8(const std::string& bytes) {
    std::ifstream in(std::string(VARNEL_TEST_DATA) + "/cp437/high_half.utf8", std::ios::binary);
    const std::string fixture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> high;
    for (size_t at = 0; at < fixture.size();) {
        const auto lead = uint8_t(fixture[at]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        high.push_back(fixture.substr(at, length));
        at += length;
    }
    EXPECT_EQ(high.size(), 128u) << "the fixture is not 128 UTF-8 sequences";
    if (high.size() != 128) return "<unreadable fixture>";
    std::string text;
    for (char c : bytes) text += uint8_t(c) < 0x80 ? std::string(1, c) : high[uint8_t(c) - 0x80];
    return text;
}

// A box and the shades, as a BBS draws them in text mode, with what text mode
// adds to data: a bare CR sent as CR NUL and 0xFF doubled. A lone NUL is data.
const std::string artSent =
    "\x1b[0m\xc9\xcd\xcd\xbb\r\n"
    "\xba\xb0\xb1\xb2\xba\r\x00"
    "\xc8\xcd\xcd\xbc A\x00"
    "B \xff\xff\r\n"s;
// What a graphics caller gets: every bit, less the NUL of CR NUL.
const std::string artEightBits =
    "\x1b[0m\xc9\xcd\xcd\xbb\r\n"
    "\xba\xb0\xb1\xb2\xba\r"
    "\xc8\xcd\xcd\xbc A\x00"
    "B \xff\r\n"s;
// What a plain caller gets: 7 bits and no NUL, but the doubled IAC as 0xFF.
const std::string artSevenBits =
    "\x1b[0mIMM;\r\n"
    ":012:\r"
    "HMM< AB \xff\r\n"s;

struct TextCaller {
    const char* name;
    std::vector<std::string> options;
    std::string doorRequests;  // what the door sends for the host's first block, WILL ECHO
    bool plain;                // 7 bits
    bool utf8;                 // CP437 shown as UTF-8
};

// What the host's eight bits become for this caller.
std::string shownTo(const TextCaller& row, const std::string& eightBits,
                    const std::string& sevenBits) {
    if (row.plain) return sevenBits;
    return row.utf8 ? cp437ToUtf8(eightBits) : eightBits;
}

void PrintTo(const TextCaller& row, std::ostream* out) {
    *out << row.name;
}

const TextCaller textCallers[] = {
    {"Graphics", {}, doEcho + doBinary + willBinary, false, false},
    {"GraphicsUtf8", {"O=u"}, doEcho + doBinary + willBinary, false, true},
    {"Plain", {"O=7"}, doEcho, true, false},
};

class ScriptedTextHost : public ::testing::TestWithParam<TextCaller> {};

// The host refuses BINARY both ways and sends its art in text mode.
TEST_P(ScriptedTextHost, ArtReachesLineScreenAndCaptureAlike) {
    const TextCaller& row = GetParam();
    const std::string shown = shownTo(row, artEightBits, artSevenBits);
    TempDir dir;
    Pty line;
    ScriptedTelnetHost host({hostSends(willEcho), hostExpects(row.doorRequests),
                             hostSends(wontBinary + dontBinary + artSent), hostCloses()});
    std::vector<std::string> args = {"A=" + host.hostSpec(), "H=3", "L=" + dir.file("capture.log")};
    args.insert(args.end(), row.options.begin(), row.options.end());
    auto door = startDoorOnLine(args, line.slave());
    ASSERT_TRUE(host.waitScriptDone(within(longWait))) << host.failure();
    EXPECT_EQ(host.failure(), "");
    ASSERT_EQ(finishDoor(*door), 0);

    // The refusals are taken as they are: nothing more goes to the host.
    EXPECT_EQ(printable(host.received()), printable(row.doorRequests));
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    const std::string onLine = splitStatistics(line.output().text()).relay;
    EXPECT_EQ(printable(afterOpening(onLine, host.port())), printable(shown));
    const std::string screen = door->stdoutText();
    EXPECT_EQ(printable(afterOpening(splitStatistics(screen).relay, host.port())),
              printable(shown));
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
}

INSTANTIATE_TEST_SUITE_P(Callers, ScriptedTextHost, ::testing::ValuesIn(textCallers),
                         [](const auto& row) { return std::string(row.param.name); });

// busybox telnetd never offers BINARY: what its program prints, 0xFF
// included, reaches a graphics caller whole. The caller's Enter ends the
// program, and with it the run.
class RealBusyboxTextHost : public ::testing::TestWithParam<TextCaller> {};

TEST_P(RealBusyboxTextHost, PrintedCp437ReachesThePtyCallerWhole) {
    const TextCaller& row = GetParam();
    TempDir dir;
    RealTelnetd server(RealTelnetd::Kind::busybox);
    // dash's printf: the octal escapes are the bytes; the pty turns the
    // newline into CR LF.
    server.runScript(
        "#!/bin/sh\nprintf 'art:\\311\\315\\273 \\260\\261\\262 \\377:end\\n'\nread answer\n");
    START_OR_END_TEST(server, dir);
    Pty line;
    std::vector<std::string> args = {"A=127.0.0.1+" + server.port(), "H=3",
                                     "L=" + dir.file("capture.log")};
    args.insert(args.end(), row.options.begin(), row.options.end());
    auto door = startDoorOnLine(args, line.slave());

    const std::string printed = "art:\xc9\xcd\xbb \xb0\xb1\xb2 \xff:end\r\n";
    const std::string shown = shownTo(row, printed, "");
    ASSERT_TRUE(line.output().readUntil(shown, within(longWait)))
        << printable(line.output().text());
    line.type("\r");
    ASSERT_EQ(finishDoor(*door), 0);
    const std::string screen = door->stdoutText();
    EXPECT_NE(screen.find(shown), std::string::npos) << printable(screen);
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
}

INSTANTIATE_TEST_SUITE_P(Callers, RealBusyboxTextHost,
                         ::testing::Values(textCallers[0], textCallers[1]),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

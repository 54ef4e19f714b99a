// The door started from a BBS drop file: DORINFO1.DEF (FD=) or DOOR.SYS (FS=),
// with CR LF or LF line ends. The COM number in the file is the descriptor of
// the caller's line; DORINFO1.DEF gives the caller's minutes, and the graphics
// line decides whether the door takes part in BINARY and TERMINAL-TYPE.
#include <gtest/gtest.h>

#include "caller_line.h"

namespace e2e {
namespace {

std::vector<std::string> dorinfo(const std::string& graphics, const std::string& minutes) {
    return {"LAKESIDE EXCHANGE BBS",
            "HAL",
            "BRENNAN",
            "COM3",
            "19200 BAUD,N,8,1",
            "0",
            "MARTA",
            "KOENIG",
            "DULUTH, MN",
            graphics,
            "50",
            minutes,
            "-1"};
}

std::vector<std::string> doorSys(const std::string& graphics) {
    return {"COM3:",
            "19200",
            "8",
            "1",
            "38400",
            "Y",
            "Y",
            "Y",
            "Y",
            "Marta Koenig",
            "Duluth, MN",
            "218-555-0142",
            "218-555-0199",
            "SECRET",
            "50",
            "112",
            "03/14/96",
            "2820",
            "47",
            graphics,
            "24",
            "N",
            "1,2,3,7",
            "1",
            "12/31/99"};
}

// The sysop's name as long as it can be with its CR LF in one read of the
// door's line buffer (1022 characters and the CR).
std::vector<std::string> withLongSecondLine(std::vector<std::string> lines) {
    lines[1] = std::string(1022, 'H');
    return lines;
}

struct DropFileCase {
    const char* name;
    const char* key;  // "FD=" or "FS="
    std::vector<std::string> lines;
    const char* lineEnd;
    std::string warning;  // what the caller reads right after the connect line
    bool graphics;
};

const DropFileCase dropFiles[] = {
    {"DorinfoCrLfGraphics", "FD=", dorinfo("1", "3"), "\r\n", "3 minutes to go.\r\n", true},
    {"DorinfoCrLfLongLine", "FD=", withLongSecondLine(dorinfo("1", "3")), "\r\n",
     "3 minutes to go.\r\n", true},
    {"DorinfoLfPlain", "FD=", dorinfo("0", "1"), "\n", "1 minute to go.\r\n", false},
    {"DorinfoLfMinusOneIsGraphics", "FD=", dorinfo("-1", "45"), "\n", "", true},
    {"DoorSysCrLfGraphics", "FS=", doorSys("GR"), "\r\n", "", true},
    {"DoorSysLfPlain", "FS=", doorSys("NG"), "\n", "", false},
};

void PrintTo(const DropFileCase& row, std::ostream* out) {
    *out << row.name;
}

class DropFileTest : public ::testing::TestWithParam<DropFileCase> {};

TEST_P(DropFileTest, TheFileGivesLineTimeAndGraphics) {
    const DropFileCase& row = GetParam();
    TempDir dir;
    std::string contents;
    for (const std::string& text : row.lines) contents += text + row.lineEnd;
    dir.write("dropfile", contents);

    // A graphics caller answers the terminal type and asks for BINARY; a plain
    // one refuses the terminal type and, BINARY being off, asks for ECHO at once.
    const std::string replies =
        row.graphics ? willTermType + isVt100 + doBinary + willBinary : wontTermType + doEcho;
    ScriptedTelnetHost host(
        {hostSends(doTermType + sendTermType + "hello\r\n"), hostExpects(replies), hostCloses()});
    Pty line;
    auto door =
        startDoorOnLine({"A=" + host.hostSpec(), row.key + dir.file("dropfile")}, line.slave());
    ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
    EXPECT_EQ(host.failure(), "");
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));
    EXPECT_EQ(printable(host.received()), printable(replies));

    // Everything reached descriptor 3, the line COM3 named.
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    const ScreenParts onLine = splitStatistics(line.output().text());
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())),
              printable(row.warning + "hello\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Files, DropFileTest, ::testing::ValuesIn(dropFiles),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

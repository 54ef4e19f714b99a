// Hosts that don't speak telnet: rlogin door servers and raw TCP services.
// Scripted servers check the exact rlogin handshake for each drop file and for
// the templates, the window report asked for with an urgent byte, the source
// port, and that every byte value passes both ways unchanged; a menu mixes
// the three kinds; entries that can't work are refused before any connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "caller_line.h"

namespace e2e {
namespace {

// Lines joined with CR LF.
std::string fileOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// DOOR.SYS of 36 lines (alias on line 36) or of 31 (none), the line COM3.
std::string doorSys(bool withAlias, const std::string& graphics, const std::string& screen) {
    std::vector<std::string> lines(withAlias ? 36 : 31, "0");
    lines[0] = "COM3:";
    lines[1] = "19200";
    lines[9] = "Marta Koenig";
    lines[19] = graphics;
    lines[20] = screen;
    if (withAlias) lines[35] = "Marta K";
    return fileOf(lines);
}

std::string dorinfo(const std::string& graphics) {
    return fileOf({"LAKESIDE EXCHANGE BBS", "HAL", "BRENNAN", "COM3", "19200 BAUD,N,8,1", "0",
                   "MARTA", "KOENIG", "DULUTH, MN", graphics, "50", "30", "-1"});
}

// The window report for rows x 80.
std::string report(int rows) {
    return "\xff\xffss"s + char(rows >> 8) + char(rows & 0xff) + "\x00\x50\x00\x00\x00\x00"s;
}

struct HandshakeCase {
    const char* name;
    const char* key;  // drop-file option
    std::string dropFile;
    std::vector<std::string> args;  // more words
    std::vector<std::string> env;
    std::string user;  // "user@" before the host, or ""
    std::string handshake;
    int rows;
    std::string secret;  // must not show in the debug log
};

void PrintTo(const HandshakeCase& row, std::ostream* out) {
    *out << row.name;
}

const HandshakeCase handshakes[] = {
    {"Door32Sys",
     "F3=",
     door32("0", "0", "60", "1"),
     {"H=3"},
     {},
     "",
     "\0marta\0marta\0ansi-bbs/115200\0"s,
     24,
     ""},
    {"DoorSysWithAlias",
     "FS=",
     doorSys(true, "GR", "30"),
     {},
     {},
     "",
     "\0Marta K\0Marta K\0ansi-bbs/19200\0"s,
     30,
     ""},
    {"ShortDoorSysPlain",
     "FS=",
     doorSys(false, "NG", "24"),
     {},
     {},
     "",
     "\0Marta Koenig\0Marta Koenig\0dumb/19200\0"s,
     24,
     ""},
    {"DorinfoPlain",
     "FD=",
     dorinfo("0"),
     {},
     {},
     "",
     "\0MARTA KOENIG\0MARTA KOENIG\0dumb/19200\0"s,
     24,
     ""},
    {"Templates",
     "F3=",
     door32("0", "0", "60", "1"),
     {"H=3", "RT=xtrn=LORD"},
     {"VARNEL.RC=[XYZ]%a"},
     "%n@",
     "\0[XYZ]marta\0Marta Koenig\0xtrn=LORD/115200\0"s,
     24,
     ""},
    {"SecretInTheEnvironment",
     "FS=",
     doorSys(true, "GR", "25"),
     {"RT=ansi/9600"},
     {"VARNEL.RC=pw:hunter2"},
     "guest@",
     "\0pw:hunter2\0guest\0ansi/9600\0"s,
     25,
     "hunter2"},
    // The sysop's type for a caller whose own is unknown; RT= still wins.
    {"SysopsTerminalType",
     "FS=",
     doorSys(true, "GR", "24"),
     {"TT=vt220"},
     {},
     "",
     "\0Marta K\0Marta K\0vt220/19200\0"s,
     24,
     ""},
    {"TemplateOverSysopsType",
     "FS=",
     doorSys(true, "GR", "24"),
     {"TT=vt220", "RT=xtrn=LORD"},
     {},
     "",
     "\0Marta K\0Marta K\0xtrn=LORD/19200\0"s,
     24,
     ""},
};

class RloginHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(RloginHandshake, FieldsThenWindowReportOnRequest) {
    const HandshakeCase& row = GetParam();
    TempDir dir;
    dir.write("dropfile", row.dropFile);
    ScriptedTelnetHost host({hostExpects(row.handshake), hostSends("\0"s), hostSendsUrgent('\x80'),
                             hostExpects(report(row.rows)), hostSends("Welcome\r\n"),
                             hostCloses()});
    std::vector<std::string> args = {"A=rlogin:" + row.user + host.hostSpec(),
                                     row.key + dir.file("dropfile"), "D=" + dir.file("debug"),
                                     "LR=" + dir.file("raw")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ProcessOptions options;
    options.env = row.env;
    Pty line;
    auto door = startDoorOnLine(args, line.slave(), options);
    ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
    EXPECT_EQ(host.failure(), "");
    // Nothing but the handshake and the report: no telnet, no echo.
    EXPECT_EQ(printable(host.received()), printable(row.handshake + report(row.rows)));
    // As root the door takes a reserved port, as rlogin clients do.
    if (geteuid() == 0) {
        EXPECT_GE(host.peerPort(), 512);
        EXPECT_LE(host.peerPort(), 1023);
    }

    // The server's first NUL and its urgent byte never reach the caller.
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    EXPECT_EQ(printable(afterOpening(splitStatistics(line.output().text()).relay, host.port())),
              printable("Welcome\r\n"));
    // The raw log has what the host sent, the urgent byte not.
    EXPECT_EQ(printable(dir.read("raw")), printable("\0Welcome\r\n"s + closedNormally));
    const std::string debug = dir.read("debug");
    const size_t clientLength = row.handshake.find('\0', 1) - 1;
    EXPECT_NE(debug.find("Rlogin fields: client " + std::string(clientLength, '*') + ", server "),
              std::string::npos)
        << printable(debug);
    EXPECT_NE(debug.find("Urgent byte 0x80 from the host.\r\n"), std::string::npos)
        << printable(debug);
    if (!row.secret.empty()) {
        EXPECT_EQ(debug.find(row.secret), std::string::npos) << printable(debug);
    }
}

INSTANTIATE_TEST_SUITE_P(DropFiles, RloginHandshake, ::testing::ValuesIn(handshakes),
                         [](const auto& row) { return std::string(row.param.name); });

// The urgent byte 0x02: what the server sent before it and the door has not
// yet passed on is dropped; what comes after it reaches the caller. Flow
// control (0x10, 0x20) changes nothing.
TEST(RloginUrgent, DiscardUpToTheMark) {
    TempDir dir;
    // One urgent byte at a time: the caller's typing says the door has the
    // data before it. (A second urgent byte before the first is taken makes
    // TCP leave the first in the stream.)
    ScriptedTelnetHost host(
        {hostExpects("\0bbs\0bbs\0ansi-bbs/38400\0"s), hostSends("\0before\r\n"s), hostExpects("x"),
         hostSendsUrgent("dropped\r\n\x02"), hostSends("after\r\n"), hostExpects("y"),
         hostSendsUrgent("\x20"), hostSends("mid\r\n"), hostExpects("z"), hostSendsUrgent("\x10"),
         hostSends("end\r\n"), hostCloses()});
    Pty line;
    auto door = startDoorOnLine({"A=rlogin:bbs@" + host.hostSpec(), "H=3", "RC=bbs", "RT=ansi-bbs",
                                 "LR=" + dir.file("raw"), "D=" + dir.file("debug")},
                                line.slave());
    ASSERT_TRUE(line.output().waitFor("before\r\n", within(longWait)))
        << printable(line.output().text());
    line.type("x");
    for (const char* next : {"after\r\n", "mid\r\n"}) {
        ASSERT_TRUE(line.output().waitFor(next, within(longWait)))
            << printable(line.output().text());
        line.type(next[0] == 'a' ? "y" : "z");
    }
    ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
    EXPECT_EQ(host.failure(), "");
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    EXPECT_EQ(printable(afterOpening(splitStatistics(line.output().text()).relay, host.port())),
              printable("before\r\nafter\r\nmid\r\nend\r\n"));
    // The raw log has all the data, the dropped part too; no urgent byte.
    EXPECT_EQ(printable(dir.read("raw")),
              printable("\0before\r\ndropped\r\nafter\r\nmid\r\nend\r\n"s + closedNormally));
    const std::string debug = dir.read("debug");
    for (const char* urgent : {"0x02", "0x20", "0x10"}) {
        EXPECT_NE(debug.find("Urgent byte " + std::string(urgent) + " from the host.\r\n"),
                  std::string::npos)
            << urgent << ": " << printable(debug);
    }
}

// Every byte value both ways, unchanged: no IAC doubling, no CR conversion,
// no echo. A raw host gets nothing before the caller's first byte, and its
// urgent byte is data like any other; an rlogin host's is not data at all.
struct PipeCase {
    const char* name;
    const char* prefix;  // of the A= value
    std::string handshake;
    char urgent;
    std::string urgentShown;  // what the caller sees of it
};

void PrintTo(const PipeCase& row, std::ostream* out) {
    *out << row.name;
}

const PipeCase pipes[] = {
    {"Rlogin", "rlogin:bbs@", "\0bbs\0bbs\0ansi-bbs/38400\0"s, '\x10', ""},
    {"Raw", "raw:", "", 'U', "U"},
};

class EveryByte : public ::testing::TestWithParam<PipeCase> {};

TEST_P(EveryByte, PassesBothWaysUnchanged) {
    const PipeCase& row = GetParam();
    const std::string fromHost = everyByteValue(4);
    const std::string typed = everyByteValue(4) + "\r\n\r";
    const bool rlogin = !row.handshake.empty();
    ScriptedTelnetHost host({hostSends((rlogin ? "\0"s : ""s) + fromHost),
                             hostSendsUrgent(row.urgent), hostSends("END"),
                             hostExpects(row.handshake + typed), hostCloses()});
    Pty line;
    auto door = startDoorOnLine({"A=" + std::string(row.prefix) + host.hostSpec(), "H=3", "RC=bbs"},
                                line.slave());
    const std::string shown = fromHost + row.urgentShown + "END";
    ASSERT_TRUE(line.output().waitFor(shown, within(longWait))) << printable(line.output().text());
    line.type(typed);
    ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
    EXPECT_EQ(host.failure(), "");
    // Exactly the handshake and the typing, nothing before or between.
    EXPECT_EQ(printable(host.received()), printable(row.handshake + typed));
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    const ScreenParts parts = splitStatistics(line.output().text());
    EXPECT_EQ(printable(afterOpening(parts.relay, host.port())), printable(shown));
    // A run of a second or more counts what the caller sent.
    if (!parts.statistics.empty()) {
        EXPECT_EQ(parts.fromCaller, typed.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryByte, ::testing::ValuesIn(pipes),
                         [](const auto& row) { return std::string(row.param.name); });

// One telnet, one rlogin and one raw entry in one menu; each choice reaches
// its host and speaks that host's protocol. The menu shows the entries as
// written, the template unexpanded, each with its port.
TEST(HostKindsMenu, EachKindFromOneMenu) {
    for (int choice = 1; choice <= 3; ++choice) {
        SCOPED_TRACE(choice);
        TempDir dir;
        dir.write("door32.sys", door32("0", "0", "60", "1"));
        // The telnet host hears the door's requests after its first block.
        ScriptedTelnetHost telnetHost(
            {hostSends("telnet here\r\n"), hostExpects(doBinary), hostCloses()});
        ScriptedTelnetHost rloginHost({hostExpects("\0marta\0marta\0ansi-bbs/115200\0"s),
                                       hostSends("\0rlogin here\r\n"s), hostCloses()});
        ScriptedTelnetHost rawHost({hostSends("raw here\r\n"), hostExpects("x"), hostCloses()});
        Pty line;
        auto door =
            startDoorOnLine({"A=" + telnetHost.hostSpec(), "A=rlogin:%a@" + rloginHost.hostSpec(),
                             "A=raw:" + rawHost.hostSpec(), "H=3", "F3=" + dir.file("door32.sys")},
                            line.slave());
        ASSERT_TRUE(line.output().readUntil(menuPrompt, within(longWait)))
            << printable(line.output().text());
        const std::string menu = line.output().text();
        const auto port = [](const ScriptedTelnetHost& host) {
            return ":" + std::to_string(host.port());
        };
        EXPECT_NE(menu.find(" 1:    127.0.0.1" + port(telnetHost) + "     "), std::string::npos)
            << printable(menu);
        EXPECT_NE(menu.find(" 2:    rlogin:%a@127.0.0.1" + port(rloginHost) + "\r\n"),
                  std::string::npos)
            << printable(menu);
        EXPECT_NE(menu.find(" 3:    raw:127.0.0.1" + port(rawHost) + "\r\n"), std::string::npos)
            << printable(menu);
        line.type(std::to_string(choice) + "\r");
        const char* greeting[] = {"telnet here\r\n", "rlogin here\r\n", "raw here\r\n"};
        ASSERT_TRUE(line.output().readUntil(greeting[choice - 1], within(longWait)))
            << printable(line.output().text());
        if (choice == 3) line.type("x");
        EXPECT_EQ(finishDoor(*door), 0) << printable(door->stdoutText());
        ScriptedTelnetHost* chosen[] = {&telnetHost, &rloginHost, &rawHost};
        EXPECT_EQ(chosen[choice - 1]->failure(), "");
    }
}

// Entries that can't work: a raw host without a port is malformed (usage
// text, exit code 2); an rlogin host whose user name comes out empty (no drop
// file gives the alias) or too long is refused before connecting (exit 1).
TEST(HostKindsRefused, MalformedOrEmptyFields) {
    {
        auto door = startDoor({"A=raw:127.0.0.1"});
        EXPECT_EQ(door->waitExit(within(longWait)), 2);
        EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
        EXPECT_EQ(door->stdoutText(), usageText + banner);
    }
    {
        // A raw host's service must be known: there is no port to fall back on.
        auto door = startDoor({"A=raw:127.0.0.1+no-such-service-here"});
        EXPECT_EQ(door->waitExit(within(longWait)), 1);
        EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
        EXPECT_EQ(printable(door->stdoutText()),
                  printable("Unknown service no-such-service-here.\r\n"));
    }
    struct Row {
        std::vector<std::string> words;
        std::string user;  // before the host in A=
        std::string said;
    };
    const Row rows[] = {
        {{}, "", "The rlogin client user name is empty.\r\n"},
        {{"RC=bbs"}, "%a@", "The rlogin server user name is empty.\r\n"},
        {{"RC=" + std::string(256, 'c')},
         "guest@",
         "The rlogin client user name is longer than 255 bytes.\r\n"},
        {{"RC=bbs", "RT=" + std::string(250, 't')},
         "guest@",
         "The rlogin terminal type is longer than 255 bytes.\r\n"},
    };
    for (const Row& row : rows) {
        ScriptedTelnetHost host;
        std::vector<std::string> words = row.words;
        words.push_back("A=rlogin:" + row.user + host.hostSpec());
        auto door = startDoor(words);
        EXPECT_EQ(door->waitExit(within(longWait)), 1) << printable(door->stdoutText());
        EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
        EXPECT_EQ(printable(door->stdoutText()), printable(row.said));
        // The door has ended: had it connected, the host would know by now.
        EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(200))));
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A telnet caller in front of an rlogin host: the door gives the caller's
// client a moment to tell its terminal before it connects, so the handshake
// carries the client's type (in lower case, as TERM names are) and the
// window report its size.
TEST(RloginTelnetCaller, HandshakeCarriesTheClientsTypeAndSize) {
    TempDir dir;
    BbsListener bbs;
    const int client = bbs.connectCaller();
    ASSERT_GE(client, 0);
    const int doorEnd = bbs.accept();
    dir.write("door32.sys", door32("2", std::to_string(doorEnd), "60", "1"));
    const std::string windowReport = "\xff\xffss\x00\x21\x00\x78\x00\x00\x00\x00"s;
    ScriptedTelnetHost host({hostExpects("\0marta\0marta\0xterm-256color/115200\0"s),
                             hostSends("\0"s), hostSendsUrgent('\x80'), hostExpects(windowReport),
                             hostSends("Welcome\r\n"), hostCloses()});
    ProcessOptions options;
    options.fds.push_back({doorEnd, doorEnd});
    auto door = startDoor({"A=rlogin:" + host.hostSpec(), "F3=" + dir.file("door32.sys")}, options);
    close(doorEnd);

    StreamReader fromDoor(client, false);
    ASSERT_TRUE(fromDoor.readUntil(offersGraphics, within(longWait))) << printable(fromDoor.text());
    const std::string answers = "\xff\xfb\x18\xff\xfb\x1f\xff\xfa\x1f\x00\x78\x00\x21\xff\xf0"s;
    ASSERT_EQ(write(client, answers.data(), answers.size()), ssize_t(answers.size()));
    ASSERT_TRUE(fromDoor.readUntil(sendTermType, within(longWait))) << printable(fromDoor.text());
    const std::string type = "\xff\xfa\x18\x00XTERM-256COLOR\xff\xf0"s;
    ASSERT_EQ(write(client, type.data(), type.size()), ssize_t(type.size()));

    EXPECT_EQ(finishDoor(*door), 0);
    EXPECT_EQ(host.failure(), "");
    EXPECT_TRUE(fromDoor.readUntil("Welcome\r\n", within(shortWait)));
    fromDoor.stopReading();
    close(client);
}

}  // namespace
}  // namespace e2e

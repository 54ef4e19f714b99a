// Drop files: the real shapes BBS packages write, and malformed ones of every
// kind (short, over-long lines, NUL bytes, no final line end).
#include "config/door_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/relay.h"
#include "platform/os2.h"
#include "support/unit_support.h"

#ifndef VARNEL_TEST_DATA
#error "VARNEL_TEST_DATA must name the test data directory"
#endif

namespace {

using varneltest::closeLookupSemaphores;

using Reader = int (*)(Relay&, TextFile*, DoorFileFault*);

// The relay's fields as they stand right after the reader returns. Names, bit rate and telnet flag
// are not copied; tests read those from the relay itself, where they stay until the next read sets
// it up again.
struct Outcome {
    int result;
    std::string said;
    HFILE port;
    int ansi;
    uint32_t minutes;
    DoorFileFault fault;  // where and why the file was refused
};

// Runs a reader on a relay that is set up as option processing leaves it,
// with what is said to the caller caught in a pipe (the capture log slot).
class DoorFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-door-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Non-blocking, so that reading the pipe after a silent reader returns at once instead of
        // hanging the test.
        ASSERT_EQ(pipe2(said, O_NONBLOCK), 0);
    }
    // The relay outlives the fixture, so its handles are cleared before the pipe is closed.
    // Otherwise it would keep descriptor numbers that the system may soon give to another file.
    void TearDown() override {
        relay.outHandles[0] = 0;
        relay.outHandles[1] = 0;
        relay.portHandle = 0;
        relay.running = 0;
        close(said[0]);
        close(said[1]);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Sets up the relay afresh, presets what options could have given, then runs the reader. A
    // presetPort or presetMinutes of 0 means "not given", so the reader takes the value from the
    // file. Port control is off by default because the handles used here are mostly pipes and
    // sockets, not serial lines.
    Outcome readPath(Reader reader, const std::string& path, HFILE presetPort = 0,
                     uint32_t presetMinutes = 0, int noPortControl = 1) {
        closeLookupSemaphores();
        EXPECT_EQ(setUp(relay), 0);
        // These fields have to be set after setUp and before the reader runs, since the reader
        // looks at the presets to decide which lines it examines.
        relay.displayOn = 0;
        relay.noPortControl = noPortControl;
        relay.outHandles[1] = static_cast<HFILE>(said[1]);
        relay.portHandle = presetPort;
        relay.timeLimitMinutes = presetMinutes;
        TextFile* file = openTextFile(path.c_str());
        EXPECT_NE(file, nullptr) << path;
        // The result -1 matches no row, as the tables expect 0 or 1, so a file that can't be
        // opened never passes for a refused one.
        if (file == nullptr) return {-1, "", 0, 0, 0, {}};
        Outcome o{};
        o.result = reader(relay, file, &o.fault);
        closeTextFile(file);
        // One read has to take the whole message: anything past 256 bytes would stay in the pipe
        // and turn up as the text of the next row. With nothing said, read returns -1 and the text
        // is empty.
        char buffer[256];
        const ssize_t n = read(said[0], buffer, sizeof buffer);
        o.said = n > 0 ? std::string(buffer, n) : "";
        o.port = relay.portHandle;
        o.ansi = relay.ansiCaller;
        o.minutes = relay.timeLimitMinutes;
        return o;
    }
    // Written in binary, so that line ends and NUL bytes reach the reader as the row gives them.
    // The counter gives each row a file of its own within the test's directory.
    Outcome readText(Reader reader, const std::string& content, HFILE presetPort = 0,
                     uint32_t presetMinutes = 0, int noPortControl = 1) {
        const std::string path = dir + "/drop" + std::to_string(files++);
        std::ofstream(path, std::ios::binary) << content;
        return readPath(reader, path, presetPort, presetMinutes, noPortControl);
    }

    std::string dir;
    int said[2] = {-1, -1};
    int files = 0;
};

// The general message to the caller. Not each refusal gives it: some rows expect silence, and
// DOOR32.SYS has messages that name the line.
const std::string doorError = "Error reading doorfile.\r\n";

// Lines 1..count joined with LF, each given by a function of its number.
std::string lines(int count, const std::vector<std::pair<int, std::string>>& set,
                  const std::string& end = "\n") {
    // Line numbers count from 1 and must lie within count, since they index the vector unchecked.
    // Lines not set hold "line N", which is neither a number nor a port, so a reader that looks at
    // the wrong line tends to fail visibly. Each line gets an end, the last one too; a test that
    // wants none appends its last line by hand.
    std::vector<std::string> l(count);
    for (int i = 0; i < count; ++i) l[i] = "line " + std::to_string(i + 1);
    for (const auto& [number, text] : set) l[number - 1] = text;
    std::string out;
    for (const std::string& s : l) out += s + end;
    return out;
}

TEST_F(DoorFileTest, RealDropFiles) {
    struct Row {
        const char* file;
        Reader reader;
        HFILE port;
        int ansi;
        uint32_t minutes;
    };
    // The expected port is the number after COM, so the same caller must come out of the CR LF and
    // the LF form of a file. The DOOR.SYS rows expect the minutes to stay at the preset 0;
    // DORINFO1.DEF supplies 47.
    const Row rows[] = {
        {"DOOR52-CRLF.SYS", readDoorSys, 1, 1, 0},    {"DOOR52-LF.SYS", readDoorSys, 1, 1, 0},
        {"DOOR31-CRLF.SYS", readDoorSys, 2, 1, 0},    {"DOOR31-LF.SYS", readDoorSys, 2, 1, 0},
        {"DORINFO1-CRLF.DEF", readDorinfo, 1, 1, 47}, {"DORINFO1-LF.DEF", readDorinfo, 1, 1, 47},
    };
    for (const Row& row : rows) {
        const Outcome o =
            readPath(row.reader, std::string(VARNEL_TEST_DATA) + "/dropfiles/" + row.file);
        EXPECT_EQ(o.result, 0) << row.file;
        EXPECT_EQ(o.said, "") << row.file;
        EXPECT_EQ(o.port, row.port) << row.file;
        // The port taken from the file became the caller's output.
        EXPECT_EQ(relay.outHandles[0], row.port) << row.file;
        EXPECT_EQ(o.ansi, row.ansi) << row.file;
        EXPECT_EQ(o.minutes, row.minutes) << row.file;
        // Ports 1 and 2 are this process's own standard output and standard error, so the relay
        // must not carry them into the next row.
        relay.outHandles[0] = 0;
    }
}

// What an rlogin host is told of the caller: the real name and the alias,
// the bit rate and (DOOR.SYS) the screen length.
TEST_F(DoorFileTest, CallerNamesBitRateAndScreen) {
    struct Row {
        const char* what;
        Reader reader;
        std::string content;  // or, when it starts with '@', the data file's name
        const char* realName;
        const char* alias;
        uint32_t bitRate;
        uint32_t rows;
    };
    const Row rows[] = {
        {"DOOR.SYS with line 36", readDoorSys, "@DOOR52-CRLF.SYS", "Marta Koenig", "Marta K", 19200,
         24},
        {"DOOR.SYS of 31 lines", readDoorSys, "@DOOR31-LF.SYS", "Marta Koenig", "Marta Koenig",
         19200, 24},
        {"DORINFO1.DEF", readDorinfo, "@DORINFO1-CRLF.DEF", "MARTA KOENIG", "MARTA KOENIG", 19200,
         0},
        {"DOOR.SYS of 20 lines", readDoorSys,
         lines(20, {{1, "COM0:"}, {2, "0"}, {10, " Hal Brennan "}, {20, "GR"}}), "Hal Brennan",
         "Hal Brennan", 0, 0},
        {"DOOR.SYS blank line 36", readDoorSys,
         lines(40, {{1, "COM0:"}, {2, "57600"}, {10, "Hal Brennan"}, {21, "50"}, {36, "  "}}),
         "Hal Brennan", "Hal Brennan", 57600, 50},
        {"DOOR.SYS alias", readDoorSys,
         lines(36, {{1, "COM0:"}, {10, "Hal Brennan"}, {21, "x"}, {36, "Sysop Hal"}}, "\r\n"),
         "Hal Brennan", "Sysop Hal", 0, 0},
        {"DORINFO1.DEF one name", readDorinfo,
         lines(12, {{4, "COM0"}, {5, "bad"}, {7, "MARTA"}, {8, ""}, {10, "1"}, {12, "9"}}), "MARTA",
         "MARTA", 0, 0},
        {"DORINFO1.DEF blanks", readDorinfo,
         lines(12,
               {{4, "COM0"},
                {5, "  2400,N,8,1"},
                {7, " HAL "},
                {8, "\tBRENNAN"},
                {10, "1"},
                {12, "9"}},
               "\r\n"),
         "HAL BRENNAN", "HAL BRENNAN", 2400, 0},
    };
    for (const Row& row : rows) {
        // The '@' is cut off to get the file's name. Content must not be empty here, as its first
        // character decides between the two ways.
        const Outcome o = row.content[0] == '@'
                              ? readPath(row.reader, std::string(VARNEL_TEST_DATA) + "/dropfiles/" +
                                                         row.content.substr(1))
                              : readText(row.reader, row.content);
        ASSERT_EQ(o.result, 0) << row.what << ": " << o.said;
        EXPECT_STREQ(relay.callerRealName, row.realName) << row.what;
        EXPECT_STREQ(relay.callerAlias, row.alias) << row.what;
        EXPECT_EQ(relay.callerBitRate, row.bitRate) << row.what;
        EXPECT_EQ(relay.callerScreenRows, row.rows) << row.what;
        relay.outHandles[0] = 0;
        relay.portHandle = 0;
    }
}

TEST_F(DoorFileTest, Door32CallerNamesAndBitRate) {
    const std::string content = lines(11,
                                      {{1, "0"},
                                       {2, "0"},
                                       {3, " 115200 "},
                                       {6, "Marta Koenig"},
                                       {7, "marta"},
                                       {9, "60"},
                                       {10, "1"}},
                                      "\r\n");
    const Outcome o = readText(readDoor32, content);
    ASSERT_EQ(o.result, 0) << o.said;
    EXPECT_STREQ(relay.callerRealName, "Marta Koenig");
    EXPECT_STREQ(relay.callerAlias, "marta");
    EXPECT_EQ(relay.callerBitRate, 115200u);
    // A bad file takes nothing over.
    const Outcome bad =
        readText(readDoor32,
                 lines(10, {{1, "0"}, {3, "9600"}, {6, "Hal"}, {7, "hal"}, {9, "x"}, {10, "1"}}));
    EXPECT_EQ(bad.result, 1);
    EXPECT_STREQ(relay.callerAlias, "");
    EXPECT_EQ(relay.callerBitRate, 0u);
}

TEST_F(DoorFileTest, Dorinfo) {
    const std::string good = lines(13, {{4, "COM0"}, {10, "1"}, {12, "47"}});
    struct Row {
        const char* what;
        std::string content;
        HFILE presetPort;
        uint32_t presetMinutes;
        int result;
        // Tells the two kinds of refusal apart: a port line without COM fails without a word to
        // the caller, while COM with no number after it, or a file too short, gives the message.
        bool message;
        HFILE port;
        int ansi;
        uint32_t minutes;
    };
    const Row rows[] = {
        {"local caller", good, 0, 0, 0, false, 0, 1, 47},
        {"blanks before COM", lines(12, {{4, " \t COM0 "}, {10, "0"}, {12, "5"}}), 0, 0, 0, false,
         0, 0, 5},
        {"port line not COM", lines(12, {{4, "LOCAL"}}), 0, 0, 1, false, 0, 2, 0},
        {"no digit after COM", lines(12, {{4, "COMx"}}), 0, 0, 1, true, 0, 2, 0},
        {"port given: line 4 not examined", lines(12, {{4, "LOCAL"}, {10, "1"}, {12, "9"}}), 42, 0,
         0, false, 42, 1, 9},
        {"graphics -1", lines(12, {{4, "COM0"}, {10, "-1"}, {12, "9"}}), 0, 0, 0, false, 0, -1, 9},
        {"graphics not a number", lines(12, {{4, "COM0"}, {10, "ANSI"}}), 0, 0, 1, true, 0, 2, 0},
        {"graphics lone minus", lines(12, {{4, "COM0"}, {10, "-"}}), 0, 0, 1, true, 0, 2, 0},
        {"time given: line 12 not examined", lines(12, {{4, "COM0"}, {10, "1"}, {12, "x"}}), 0, 30,
         0, false, 0, 1, 30},
        {"minutes not a number", lines(12, {{4, "COM0"}, {10, "1"}, {12, "x"}}), 0, 0, 1, true, 0,
         1, 0},
        {"11 lines, time given", lines(11, {{4, "COM0"}, {10, "1"}}), 0, 30, 1, true, 0, 1, 30},
        {"3 lines", lines(3, {}), 0, 0, 1, true, 0, 2, 0},
        {"empty file", "", 0, 0, 1, true, 0, 2, 0},
        {"CR LF", lines(12, {{4, "com0"}, {10, "1"}, {12, "20"}}, "\r\n"), 0, 0, 0, false, 0, 1,
         20},
        // The CR of line 2 fills the reader's buffer; its LF still ends that
        // line and is not a line of its own.
        {"CR LF, 1022-character line",
         lines(12, {{2, std::string(1022, 'n')}, {4, "COM0"}, {10, "1"}, {12, "20"}}, "\r\n"), 0, 0,
         0, false, 0, 1, 20},
        {"no final line end", lines(11, {{4, "COM0"}, {10, "1"}}) + "12", 0, 0, 0, false, 0, 1, 12},
        // A line over 1023 characters is one line all the same: every line
        // after it is where it was written.
        {"over-long line",
         lines(12, {{2, std::string(1500, 'x')},
                    {3, "COM0"},
                    {4, "COM0"},
                    {9, "5"},
                    {10, "1"},
                    {11, "33"},
                    {12, "44"}}),
         0, 0, 0, false, 0, 1, 44},
        {"over-long line, CR LF",
         lines(12, {{3, std::string(1023, 'x')}, {4, "COM0"}, {10, "0"}, {12, "8"}}, "\r\n"), 0, 0,
         0, false, 0, 0, 8},
        {"NUL in an ignored line",
         lines(12, {{2, std::string("a\0b", 3)}, {4, "COM0"}, {10, "1"}, {12, "3"}}), 0, 0, 0,
         false, 0, 1, 3},
        {"NUL before the graphics digit",
         lines(12, {{4, "COM0"},
                    {10, std::string("\0"
                                     "1",
                                     2)}}),
         0, 0, 1, true, 0, 2, 0},
        {"NUL inside COM", lines(12, {{4, std::string("CO\0M1", 5)}}), 0, 0, 1, false, 0, 2, 0},
    };
    for (const Row& row : rows) {
        const Outcome o = readText(readDorinfo, row.content, row.presetPort, row.presetMinutes);
        EXPECT_EQ(o.result, row.result) << row.what;
        EXPECT_EQ(o.said, row.message ? doorError : "") << row.what;
        EXPECT_EQ(o.port, row.port) << row.what;
        EXPECT_EQ(o.ansi, row.ansi) << row.what;
        EXPECT_EQ(o.minutes, row.minutes) << row.what;
    }
}

TEST_F(DoorFileTest, DoorSys) {
    struct Row {
        const char* what;
        std::string content;
        HFILE presetPort;
        int result;
        bool message;
        HFILE port;
        int ansi;
    };
    const Row rows[] = {
        {"local caller", lines(20, {{1, "COM0:"}, {20, "GR"}}), 0, 0, false, 0, 1},
        {"lower-case gr", lines(20, {{1, "com0:"}, {20, "gr"}}), 0, 0, false, 0, 1},
        {"Gr and more", lines(52, {{1, "COM0:"}, {20, "Graphics"}}), 0, 0, false, 0, 1},
        {"NG", lines(20, {{1, "COM0:"}, {20, "NG"}}), 0, 0, false, 0, 0},
        {"single G", lines(20, {{1, "COM0:"}, {20, "G"}}), 0, 0, false, 0, 0},
        {"empty line 20", lines(20, {{1, "COM0:"}, {20, ""}}), 0, 0, false, 0, 0},
        {"G then NUL", lines(20, {{1, "COM0:"}, {20, std::string("G\0R", 3)}}), 0, 0, false, 0, 0},
        {"blank before COM", lines(20, {{1, " COM0:"}, {20, "GR"}}), 0, 1, false, 0, 2},
        {"no digit after COM", lines(20, {{1, "COM:"}}), 0, 1, true, 0, 2},
        {"port given: line 1 not examined", lines(20, {{1, "LOCAL"}, {20, "GR"}}), 42, 0, false, 42,
         1},
        {"19 lines", lines(19, {{1, "COM0:"}}), 0, 1, true, 0, 2},
        {"empty file", "", 0, 1, true, 0, 2},
        {"no final line end", lines(19, {{1, "COM0:"}}) + "GR", 0, 0, false, 0, 1},
        {"over-long line keeps line 20 in place",
         lines(20, {{1, "COM0:"}, {5, std::string(2100, 'y')}, {18, "GR"}, {20, "NG"}}), 0, 0,
         false, 0, 0},
    };
    for (const Row& row : rows) {
        const Outcome o = readText(readDoorSys, row.content, row.presetPort);
        EXPECT_EQ(o.result, row.result) << row.what;
        EXPECT_EQ(o.said, row.message ? doorError : "") << row.what;
        EXPECT_EQ(o.port, row.port) << row.what;
        EXPECT_EQ(o.ansi, row.ansi) << row.what;
    }
}

// A name longer than a line holds is cut, and the text past the cut never
// becomes the next field: a real name of 1,023 'X' and "Sysop" leaves the
// alias (the rlogin user) the caller's own.
TEST_F(DoorFileTest, ALongNameShiftsNoField) {
    const std::string cut(1023, 'X');
    const std::string longName = cut + "Sysop";
    struct Row {
        const char* what;
        Reader reader;
        std::string content;
        std::string realName;
        std::string alias;
        int ansi;
        uint32_t minutes;
    };
    const Row rows[] = {
        {"DOOR32.SYS", readDoor32,
         lines(11, {{1, "0"}, {6, longName}, {7, "marta"}, {9, "60"}, {10, "1"}}, "\r\n"), cut,
         "marta", 1, 60},
        {"DOOR32.SYS, much longer", readDoor32,
         lines(10,
               {{1, "0"}, {6, cut + std::string(5000, 'Y')}, {7, "marta"}, {9, "7"}, {10, "0"}}),
         cut, "marta", 0, 7},
        {"DOOR.SYS", readDoorSys,
         lines(36, {{1, "COM0:"}, {10, longName}, {20, "GR"}, {36, "marta"}}, "\r\n"), cut, "marta",
         1, 0},
        {"DORINFO1.DEF", readDorinfo,
         lines(12, {{4, "COM0"}, {7, longName}, {8, "Sysop"}, {10, "1"}, {12, "9"}}), cut, cut, 1,
         9},
    };
    for (const Row& row : rows) {
        const Outcome o = readText(row.reader, row.content);
        ASSERT_EQ(o.result, 0) << row.what << ": " << o.said;
        EXPECT_EQ(std::string(relay.callerRealName), row.realName) << row.what;
        EXPECT_EQ(std::string(relay.callerAlias), row.alias) << row.what;
        EXPECT_EQ(o.ansi, row.ansi) << row.what;
        EXPECT_EQ(o.minutes, row.minutes) << row.what;
        relay.outHandles[0] = 0;
        relay.portHandle = 0;
    }
}

// DOOR32.SYS: comm type and handle (lines 1 and 2), minutes left (line 9),
// emulation (line 10); blanks around a value and either line end are fine.
// A bad file says what is wrong and takes nothing over.
TEST_F(DoorFileTest, Door32) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The copy is asked for at 3 or above, because the reader refuses a telnet handle below 3. It
    // refers to the same connected socket as pair[1].
    const int connected = fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
    // A socket that is open but has no peer. It shows that the reader asks for a connection and
    // not merely for a socket. The port stays 0, so the system picks a free one.
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    // The same pipe end serves two rows: it is accepted as a serial line (comm type 1) and refused
    // as a telnet caller (comm type 2), which must be a socket.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const std::string sock = std::to_string(connected);

    const std::string notSocket =
        "DOOR32.SYS line 2: the handle is not a connected socket of 3 or above.\r\n";
    struct Row {
        const char* what;
        std::string content;
        HFILE presetPort;
        uint32_t presetMinutes;
        int result;
        std::string said;
        HFILE port;
        int ansi;
        uint32_t minutes;
        int telnet;
    };
    const Row rows[] = {
        {"telnet caller", lines(11, {{1, "2"}, {2, sock}, {9, "45"}, {10, "1"}}, "\r\n"), 0, 0, 0,
         "", HFILE(connected), 1, 45, 1},
        {"blanks around values, LF",
         lines(10, {{1, " 2\t"}, {2, "\t" + sock + " "}, {9, " 9 "}, {10, " 0 "}}), 0, 0, 0, "",
         HFILE(connected), 0, 9, 1},
        {"serial line",
         lines(10, {{1, "1"}, {2, std::to_string(pipeEnds[1])}, {9, "5"}, {10, "4"}}), 0, 0, 0, "",
         HFILE(pipeEnds[1]), 1, 5, 0},
        {"local caller: handle not read", lines(10, {{1, "0"}, {2, "none"}, {9, "30"}, {10, "1"}}),
         0, 0, 0, "", 0, 1, 30, 0},
        {"T= given: minutes not read", lines(10, {{1, "0"}, {9, "x"}, {10, "0"}}), 0, 20, 0, "", 0,
         0, 20, 0},
        {"port given: lines 1 and 2 not read", lines(10, {{1, "7"}, {2, "x"}, {9, "3"}, {10, "1"}}),
         42, 0, 0, "", 42, 1, 3, 0},
        {"9 lines", lines(9, {{1, "2"}, {2, sock}}), 0, 0, 1, doorError, 0, 2, 0, 0},
        {"comm type 3", lines(10, {{1, "3"}, {2, sock}, {9, "5"}, {10, "1"}}), 0, 0, 1,
         "DOOR32.SYS line 1: the comm type must be 0, 1 or 2.\r\n", 0, 2, 0, 0},
        {"comm type not a number", lines(10, {{1, "telnet"}, {2, sock}, {9, "5"}, {10, "1"}}), 0, 0,
         1, "DOOR32.SYS line 1: the comm type must be 0, 1 or 2.\r\n", 0, 2, 0, 0},
        {"handle not a number", lines(10, {{1, "2"}, {2, sock + "x"}, {9, "5"}, {10, "1"}}), 0, 0,
         1, "DOOR32.SYS line 2: the handle is not a number.\r\n", 0, 2, 0, 0},
        {"handle a pipe",
         lines(10, {{1, "2"}, {2, std::to_string(pipeEnds[1])}, {9, "5"}, {10, "1"}}), 0, 0, 1,
         notSocket, 0, 2, 0, 0},
        {"handle a listening socket",
         lines(10, {{1, "2"}, {2, std::to_string(listening)}, {9, "5"}, {10, "1"}}), 0, 0, 1,
         notSocket, 0, 2, 0, 0},
        {"handle not open", lines(10, {{1, "2"}, {2, "987"}, {9, "5"}, {10, "1"}}), 0, 0, 1,
         notSocket, 0, 2, 0, 0},
        {"handle 0", lines(10, {{1, "2"}, {2, "0"}, {9, "5"}, {10, "1"}}), 0, 0, 1, notSocket, 0, 2,
         0, 0},
        {"minutes not a number", lines(10, {{1, "2"}, {2, sock}, {9, "lots"}, {10, "1"}}), 0, 0, 1,
         "DOOR32.SYS line 9: the minutes left are not a number.\r\n", 0, 2, 0, 0},
        {"emulation not a number", lines(10, {{1, "2"}, {2, sock}, {9, "5"}, {10, "ANSI"}}), 0, 0,
         1, "DOOR32.SYS line 10: the emulation is not a number.\r\n", 0, 2, 0, 0},
    };
    for (const Row& row : rows) {
        const Outcome o = readText(readDoor32, row.content, row.presetPort, row.presetMinutes);
        EXPECT_EQ(o.result, row.result) << row.what;
        EXPECT_EQ(o.said, row.said) << row.what;
        EXPECT_EQ(o.port, row.port) << row.what;
        EXPECT_EQ(o.ansi, row.ansi) << row.what;
        EXPECT_EQ(o.minutes, row.minutes) << row.what;
        EXPECT_EQ(relay.callerTelnet, row.telnet) << row.what;
        // The caller's output is set by the reader when the port came from the file. With a preset
        // port of 42 it stays 0 here, and after a refusal it has to be 0 as well.
        EXPECT_EQ(relay.outHandles[0], row.result == 0 && row.presetPort == 0 ? row.port : 0)
            << row.what;
        relay.outHandles[0] = 0;
    }
    for (int fd : {pair[0], pair[1], connected, listening, pipeEnds[0], pipeEnds[1]}) close(fd);
}

// A refused file says which line and why, for the sysop's line on standard
// error; the caller's message stays the one each format always gave.
TEST_F(DoorFileTest, RefusalNamesTheLine) {
    // Line numbers count from 1, and what holds the reason without file name or line number. For a
    // short file the line is the first one missing: 4 lines of DOOR32.SYS give 5, 3 lines of
    // DOOR.SYS give 4.
    struct Row {
        Reader reader;
        std::string content;
        int line;
        std::string what;
    };
    const Row rows[] = {
        {readDoor32, lines(10, {{1, "2"}, {2, "x"}, {9, "5"}, {10, "1"}}), 2,
         "the handle is not a number"},
        {readDoor32, lines(10, {{1, "3"}, {9, "5"}, {10, "1"}}), 1,
         "the comm type must be 0, 1 or 2"},
        {readDoor32, lines(4, {{1, "0"}}), 5, "missing (the file ends before it)"},
        {readDoor32, lines(10, {{1, "1"}, {2, "987"}, {9, "5"}, {10, "1"}}), 2,
         "the caller's line, handle 987, is not open"},
        {readDorinfo, lines(12, {{4, "LOCAL"}, {10, "1"}, {12, "9"}}), 4, "not a COM<n> line"},
        {readDorinfo, lines(12, {{4, "COMx"}, {10, "1"}, {12, "9"}}), 4, "no number after COM"},
        {readDorinfo, lines(12, {{4, "COM0"}, {10, "G"}, {12, "9"}}), 10,
         "the graphics mode is not a number"},
        {readDorinfo, lines(12, {{4, "COM0"}, {10, "1"}, {12, "many"}}), 12,
         "the minutes left are not a number"},
        {readDoorSys, lines(3, {{1, "COM0:"}}), 4, "missing (the file ends before it)"},
    };
    for (const Row& row : rows) {
        const Outcome o = readText(row.reader, row.content);
        EXPECT_EQ(o.result, 1) << row.what;
        EXPECT_EQ(o.fault.line, row.line) << row.what;
        EXPECT_EQ(std::string(o.fault.what != nullptr ? o.fault.what : "<none>"), row.what);
    }
}

TEST_F(DoorFileTest, PortNumberIsAHandleThatIsOpenedAsHandedOver) {
    int line[2];
    ASSERT_EQ(pipe(line), 0);
    // The number after COM is used directly as the descriptor. A pipe end will do for a port here,
    // because readText leaves port control off and nothing tries to set up a serial line.
    const std::string com = "COM" + std::to_string(line[1]);
    for (Reader reader : {readDorinfo, readDoorSys}) {
        const std::string content = reader == readDoorSys
                                        ? lines(20, {{1, com + ":"}, {20, "GR"}})
                                        : lines(12, {{4, com}, {10, "1"}, {12, "9"}});
        const Outcome o = readText(reader, content);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.port, static_cast<HFILE>(line[1]));
        EXPECT_EQ(relay.outHandles[0], static_cast<HFILE>(line[1]));
        relay.outHandles[0] = 0;
    }
    close(line[0]);
    close(line[1]);
}

TEST_F(DoorFileTest, PortThatCannotBeSetUpFailsTheRead) {
    // A handle that is no serial line: with port control on, setting it up
    // fails, the port's own message is shown and the read fails.
    const std::string path = dir + "/not-a-port";
    std::ofstream(path) << "x";
    const int notPort = open(path.c_str(), O_RDWR);
    ASSERT_GE(notPort, 0);
    const std::string com = "COM" + std::to_string(notPort);
    // The last argument turns port control on, the one place where these tests do so. The file
    // itself is in order, so the refusal comes from the port alone.
    const Outcome o = readText(readDoorSys, lines(20, {{1, com}, {20, "GR"}}), 0, 0, 0);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.said, "Can't initialise serial port.\r\n");
    // The handle must not become the caller's output when setting it up has failed, even though
    // its number was read from the file without trouble.
    EXPECT_EQ(relay.outHandles[0], 0u);
    close(notPort);
}

}  // namespace

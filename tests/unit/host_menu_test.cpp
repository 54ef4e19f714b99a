// Line input and the host menu, typed into a real pseudo-terminal: what the
// caller types, what comes back as the answer, and what the door wrote.
#include "line/host_menu.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/relay.h"
#include "line/caller_output.h"
#include "support/bytes.h"
#include "support/unit_support.h"

namespace {

using varneltest::freshRelay;
using varneltest::printable;
using varneltest::readFor;

// Bytes typed into the master end of a pseudo-terminal are read by readLine or hostMenu at the
// slave end, and the echo and menu text come back through the master for an exact comparison. One
// thread does it all: the keys are typed before the call, and the terminal holds them until the
// relay reads. The global relay carries the port, the host list and the exit state between the
// fixture and the code under test, so the fixture sets it up again before each test.
constexpr auto deadline = std::chrono::seconds(10);

class LineInput : public ::testing::Test {
protected:
    void SetUp() override {
        // Raw mode keeps the terminal from echoing, turning CR into LF or acting on Ctrl-D itself,
        // so each byte read back was written by the relay.
        termios raw{};
        cfmakeraw(&raw);
        ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
        ASSERT_EQ(freshRelay(), 0);
        relay.displayOn = 0;
        relay.portHandle = HFILE(slave);
        ASSERT_EQ(relay.openPort(), 0);
        // The relay only borrows this memory; the fixture owns it and must outlive any read.
        relay.serialInBuf = buffer.get();
    }
    void TearDown() override {
        // CarrierLossWhileWaiting closes the master itself and leaves -1 here, so it isn't closed
        // twice.
        if (master >= 0) close(master);
        close(slave);
        for (std::string& name : names) name.clear();
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void setHosts(std::vector<std::string> hostNames) {
        // The relay gets pointers into these strings, so they are taken after the move, and names
        // must not grow or change while a menu runs. Entry i is offered to the caller as number i
        // + 1.
        names = std::move(hostNames);
        relay.hostCount = int(names.size());
        for (size_t i = 0; i < names.size(); ++i) relay.hosts[i].name = names[i].data();
    }
    int menu(const std::string& typed) {
        type(typed);
        return hostMenu(relay);
    }
    std::string written(size_t expectedSize) { return readFor(master, expectedSize, deadline); }

    int master = -1;
    int slave = -1;
    std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(relayBufferSize);
    std::vector<std::string> names;
};

struct EditCase {
    const char* name;
    std::string typed;
    // Counts the terminating NUL: size 4 leaves room for three characters.
    int size;
    // The line's length, or -2 when Ctrl-D ended it.
    int result;
    std::string line;  // what the buffer holds, up to the result's length
    std::string echo;
};

// In the full-line row, abc fills a buffer of 4, and from then on even backspace and Ctrl-D are
// ignored until CR. Ctrl-D on a line with room is stored but not echoed, hence three bytes in the
// buffer and two in the echo. The literal with \x1b is split because the b after it would
// otherwise be read as another hex digit.
const EditCase editCases[] = {
    {"backspaceRemovesLast", "21\b\r", 16, 1, "2", "21\b \b\r\n"},
    {"backspaceAtStartIgnored", "\b2\r", 16, 1, "2", "2\r\n"},
    {"controlAndHighBytesIgnored",
     "a\n\t\x80\xff\x1b"
     "b\r",
     16, 2, "ab", "ab\r\n"},
    {"delIsStored", "\x7f\r", 16, 1, "\x7f", "\x7f\r\n"},
    {"emptyLine", "\r", 16, 0, "", "\r\n"},
    {"fullLineTakesOnlyCr", "abcdef\b\x04\r", 4, 3, "abc", "abc\r\n"},
    {"ctrlDEndsWithoutEcho", "12\x04", 16, -2, "12\x04", "12"},
};

class LineEditing : public LineInput, public ::testing::WithParamInterface<EditCase> {};

TEST_P(LineEditing, ResultLineAndEcho) {
    const EditCase& c = GetParam();
    type(c.typed);
    // The filler makes a missing character or terminator show up.
    std::vector<char> line(c.size, '#');
    const int result = readLine(relay, line.data(), c.size);
    EXPECT_EQ(result, c.result);
    // The length comes from the expected line, not from the result, which is negative after
    // Ctrl-D.
    EXPECT_EQ(std::string(line.data(), c.line.size()), c.line);
    if (result >= 0) {
        EXPECT_EQ(line[result], '\0');
    }
    EXPECT_EQ(readFor(master, c.echo.size(), deadline), c.echo);
}

INSTANTIATE_TEST_SUITE_P(Rows, LineEditing, ::testing::ValuesIn(editCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(LineInput, CarrierLossWhileWaiting) {
    // Closing the master hangs up the slave, which the relay takes as a lost carrier.
    close(master);
    master = -1;
    char line[8];
    EXPECT_EQ(readLine(relay, line, sizeof line), -1);
    EXPECT_EQ(relay.exitCode, exitCarrierLost);
    EXPECT_EQ(relay.endingThread, threadAny);
}

TEST_F(LineInput, NoPortMeansNoAnswer) {
    // With neither a port nor an output handle the menu returns 0 at once, and the relay stays
    // running with no exit code set. TearDown still closes the slave, since the fixture keeps its
    // own copy of the descriptor.
    relay.portHandle = 0;
    relay.outHandles[0] = 0;
    setHosts({"one", "two"});
    EXPECT_EQ(hostMenu(relay), 0);
    EXPECT_EQ(relay.running, 1);
    EXPECT_EQ(relay.exitCode, exitNeverStopped);
}

// The list already ends in CR LF, so the leading one here leaves an empty line before the
// question.
const std::string prompt = "\r\nWhich host do you wish to connect to (0 to exit): ";

TEST_F(LineInput, ThreeHostsOnTwoLines) {
    setHosts({"alpha.example", "beta", "gamma"});
    EXPECT_EQ(menu("2\r"), 2);
    // The left name is padded to 36 columns: alpha.example has 13 characters and gets 23 blanks.
    // With the 7 characters of number and gap before it, the right entry starts at index 43. An
    // odd last host stands alone without padding.
    const std::string expected = " 1:    alpha.example" + std::string(36 - 13, ' ') +
                                 " 2:    beta\r\n"
                                 " 3:    gamma\r\n" +
                                 prompt + "2\r\n";
    const std::string shown = written(expected.size());
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(shown.find(" 2:"), 43u);  // the right entry starts at character 44
}

TEST_F(LineInput, TenHostsOnFiveLines) {
    std::vector<std::string> hostNames;
    for (int k = 1; k <= 10; ++k) hostNames.push_back("h" + std::to_string(k));
    setHosts(hostNames);
    EXPECT_EQ(menu("10\r"), 10);
    std::string expected;
    for (int k = 1; k <= 10; k += 2) {
        const std::string left = "h" + std::to_string(k);
        const std::string right = "h" + std::to_string(k + 1);
        // Numbers are right-aligned in two columns, so 10 loses the leading blank. The left number
        // is odd and at most 9 here, so its blank is fixed.
        expected += " " + std::to_string(k) + ":    " + left + std::string(36 - left.size(), ' ') +
                    (k + 1 < 10 ? " " : "") + std::to_string(k + 1) + ":    " + right + "\r\n";
    }
    expected += prompt + "10\r\n";
    EXPECT_EQ(written(expected.size()), expected);
}

TEST_F(LineInput, LongLeftNamesGetNoBlanksAndHugeNamesAreCut) {
    const std::string exact(36, 'x');
    const std::string longer(40, 'y');
    const std::string huge(3000, 'z');
    setHosts({exact, "b", longer, "d", huge, huge});
    EXPECT_EQ(menu("0\r"), 0);
    // Two names of 504 characters fill the 1024-byte line buffer exactly.
    const std::string cut(504, 'z');
    // A 36-character name leaves no padding and a longer one pushes the right entry along. For the
    // huge pair, 7 + 504 is 511 per entry, twice that is 1022, and CR LF makes 1024.
    const std::string expected = " 1:    " + exact + " 2:    b\r\n" + " 3:    " + longer +
                                 " 4:    d\r\n" + " 5:    " + cut + " 6:    " + cut + "\r\n" +
                                 prompt + "0\r\n";
    EXPECT_EQ(written(expected.size()), expected);
    EXPECT_EQ(relay.exitCode, exitNeverStopped);
}

TEST_F(LineInput, Answers) {
    // Reading stops at the first non-digit, so 2abc gives 2 while a leading blank gives 0. Digits
    // typed before Ctrl-D still count, and a number above the host count gives 0.
    const std::pair<std::string, int> rows[] = {
        {"0\r", 0},  {"\r", 0},  {" 2\r", 0}, {"2abc\r", 2},       {"2\x04", 2},
        {"\x04", 0}, {"4\r", 0}, {"03\r", 3}, {"4294967298\r", 0},  // would wrap to 2 in 32 bits
    };
    setHosts({"a", "b", "c"});
    for (const auto& [typed, choice] : rows) EXPECT_EQ(menu(typed), choice) << typed;
}

// A caller whose line speaks telnet: the client's commands between the keys
// are answered and never typed, and an answer may end with CR NUL, CR LF or
// CR; the NUL or LF is part of it and is not left for the host.
TEST_F(LineInput, TelnetCallerAnswers) {
    using namespace std::string_literals;
    const std::string offers =
        "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18\xff\xfd\x1f"s;  // a plain caller's
    const std::string willNaws = "\xff\xfb\x1f"s;
    // Width comes before height: 00 50 is 80 columns, 00 18 is 24 rows. The s suffix keeps the NUL
    // bytes, which would otherwise end the string.
    const std::string naws = "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s;
    setHosts({"a", "b", "c"});
    relay.callerTelnet = 1;
    relay.ansiCaller = 0;
    ASSERT_EQ(startCallerTelnet(relay), 0);
    // The offers are read off first, so that later reads begin with the menu.
    ASSERT_EQ(written(offers.size()), offers);
    const std::string menuText = " 1:    a" + std::string(35, ' ') + " 2:    b\r\n 3:    c\r\n" +
                                 "\r\nWhich host do you wish to connect to (0 to exit): ";

    for (const std::string& lineEnd : {"\r\0"s, "\r\n"s, "\r"s}) {
        // DO ECHO accepts our offer, WILL NAWS our request: no answer to
        // either. The window size reported goes to the relay's record.
        type(willNaws + "3" + naws + "\b\xff\xfd\x01" + "2" + lineEnd + "x");
        EXPECT_EQ(hostMenu(relay), 2) << printable(lineEnd);
        // The commands between the keys leave no trace: 3 is echoed, backspace wipes it, 2
        // follows. A telnet reply would show up here as extra bytes.
        const std::string expected = menuText + "3\b \b2\r\n";
        EXPECT_EQ(printable(written(expected.size())), printable(expected));
        // The relay reads on from here: the next data is the x, the rest of
        // the line end is gone.
        const std::string rest = readFor(slave, lineEnd.size(), deadline);
        uint16_t rows = 0;
        uint16_t cols = 0;
        EXPECT_TRUE(relay.callerTerminal.size(&rows, &cols));
        EXPECT_EQ(rows, 24);
        EXPECT_EQ(cols, 80);
        uint8_t data[4];
        uint8_t replies[callerRepliesMax(4)];
        // The read above asks for the x plus, for a two-byte line end, the NUL or LF after the CR.
        // Decoding goes on with the machine that the menu used, because only its memory of the CR
        // tells it to drop that byte. After a bare CR the x must come through untouched.
        const CallerDecoded decoded = callerTelnetMachine().decode(
            reinterpret_cast<const uint8_t*>(rest.data()), uint32_t(rest.size()), data, replies);
        EXPECT_EQ(printable(std::string(reinterpret_cast<char*>(data), decoded.dataCount)), "x")
            << printable(lineEnd);
    }
    // The relay outlives this test, so the telnet setting is taken back.
    relay.callerTelnet = 0;
}

}  // namespace

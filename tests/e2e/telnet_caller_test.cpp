// A caller whose line speaks telnet, over a real TCP connection. The test
// plays the BBS: it listens, accepts the caller (played by the test too, on
// the other end), writes DOOR32.SYS with the accepted descriptor and starts
// the door with that descriptor inherited, as a telnet BBS does. Also the
// same line handed over with "O=t H=<n>".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string nawsReport = "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"s;
const std::string willNaws = "\xff\xfb\x1f"s;

// The caller's TCP connection as a telnet BBS holds it: the door's end is an
// accepted socket of the test process, the caller's end is read in the
// background.
class CallerConnection {
public:
    CallerConnection() {
        BbsListener bbs;
        caller_ = bbs.connectCaller();
        EXPECT_GE(caller_, 0);
        doorEnd_ = bbs.accept();
        reader_ = std::make_unique<StreamReader>(caller_, false);
    }
    ~CallerConnection() {
        reader_.reset();
        if (caller_ >= 0) close(caller_);
        closeDoorEnd();
    }

    int doorEnd() const { return doorEnd_; }
    // The door has its own copy now; the BBS lets go of its.
    void closeDoorEnd() {
        if (doorEnd_ >= 0) close(doorEnd_);
        doorEnd_ = -1;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(caller_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The caller drops the connection.
    void hangUp() { shutdown(caller_, SHUT_RDWR); }
    StreamReader& received() { return *reader_; }

private:
    int doorEnd_ = -1;
    int caller_ = -1;
    std::unique_ptr<StreamReader> reader_;
};

// Starts the door for the caller on `line`: by DOOR32.SYS of comm type 2, or
// by "O=t" with the handle given in "H=".
enum class HandOver { door32, optionT };

std::unique_ptr<Process> startForCaller(CallerConnection& line, TempDir& dir, HandOver how,
                                        std::vector<std::string> args,
                                        const std::string& minutes = "60",
                                        const std::string& emulation = "1") {
    const std::string handle = std::to_string(line.doorEnd());
    if (how == HandOver::door32) {
        dir.write("door32.sys", door32("2", handle, minutes, emulation));
        args.push_back("F3=" + dir.file("door32.sys"));
    } else {
        args.push_back("O=t");
        args.push_back("H=" + handle);
    }
    ProcessOptions options;
    options.fds.push_back({line.doorEnd(), line.doorEnd()});
    auto door = startDoor(std::move(args), std::move(options));
    line.closeDoorEnd();
    return door;
}

// A telnet client's view of what it received: the data (IAC IAC is one
// 0xFF) and the commands, each IAC verb option.
struct TelnetStream {
    std::string data;
    std::string commands;
};

TelnetStream takeApart(const std::string& bytes) {
    TelnetStream out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\xff') {
            out.data += bytes[i];
        } else if (i + 1 < bytes.size() && bytes[i + 1] == '\xff') {
            out.data += '\xff';
            ++i;
        } else if (i + 1 < bytes.size() && bytes[i + 1] == '\xfa') {
            // A subnegotiation runs to IAC SE.
            const size_t end = bytes.find("\xff\xf0", i);
            const size_t length = end == std::string::npos ? bytes.size() - i : end + 2 - i;
            out.commands += bytes.substr(i, length);
            i += length - 1;
        } else {
            out.commands += bytes.substr(i, 3);
            i += 2;
        }
    }
    return out;
}

struct HandOverCase {
    const char* name;
    HandOver how;
};

const HandOverCase handOvers[] = {{"Door32Sys", HandOver::door32}, {"OptionT", HandOver::optionT}};

void PrintTo(const HandOverCase& row, std::ostream* out) {
    *out << row.name;
}

class TelnetCallerTest : public ::testing::TestWithParam<HandOverCase> {};

// Binary both ways: every byte value each way, 0xFF doubled on both wires.
// The caller's option answers, its window size report and a command split
// across two writes never reach the host; the door answers what it must.
TEST_P(TelnetCallerTest, EveryByteBothWaysAndTheProtocolStaysOnItsSide) {
    TempDir dir;
    CallerConnection line;
    ScriptedTelnetHost host({hostSends(willEcho), hostExpects(doEcho + doBinary + willBinary),
                             hostSends(willBinary + doBinary + "go\r\n")});
    auto door = startForCaller(line, dir, GetParam().how,
                               {"A=" + host.hostSpec(), "L=" + dir.file("capture.log")});

    // The offers come before anything else.
    ASSERT_TRUE(line.received().waitFor(offersGraphics + banner, within(longWait)))
        << printable(line.received().text());
    // The door is certainly running from here, whatever its start-up took.
    const auto started = Clock::now();
    EXPECT_EQ(line.received().text().rfind(offersGraphics, 0), 0u);
    line.send("\xff\xfd\x01\xff\xfd\x03"s + doBinary + willBinary + willNaws + nawsReport);
    line.send("\xff");  // IAC WILL TERMINAL-TYPE, split between two writes
    line.send("\xfb\x18");
    // The door answers as it reads; the answers are in before the data
    // starts. The client agreed to tell its type: the door asks for it.
    ASSERT_TRUE(line.received().waitFor(sendTermType, within(longWait)))
        << printable(line.received().text());
    ASSERT_TRUE(line.received().waitFor("go\r\n", within(longWait)))
        << printable(line.received().text()) << host.failure();

    // Different bytes each way, so an echo can't pass for the host's data.
    const std::string typed = everyByteValue(16);
    const std::string data(typed.rbegin(), typed.rend());
    ASSERT_TRUE(host.send(doubledIac(data)));
    line.send(doubledIac(typed));
    EXPECT_TRUE(host.waitReceived(doubledIac(typed), within(longWait)))
        << printable(host.received().substr(0, 200)) << " ... " << host.received().size();
    // The door's answers may come before or after "go", never after the data.
    EXPECT_TRUE(line.received().waitFor(doubledIac(data), within(longWait)));
    // The statistics line needs a run of a second or more: the relay is done,
    // the run is only held open until then.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1100));
    host.closeConnection();

    ASSERT_EQ(finishDoor(*door), 0);
    EXPECT_EQ(printable(host.received()),
              printable(doEcho + doBinary + willBinary + doubledIac(typed)));
    ASSERT_TRUE(line.received().waitEnd(within(shortWait)));
    const TelnetStream seen = takeApart(line.received().text());
    EXPECT_EQ(printable(seen.commands), printable(offersGraphics + sendTermType));
    const ScreenParts onLine = splitStatistics(seen.data);
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())), printable("go\r\n" + data));
    ASSERT_NE(onLine.statistics, "");
    // The statistics count data, not the doubled bytes.
    EXPECT_EQ(onLine.toCaller, onLine.relay.size());
    EXPECT_EQ(onLine.fromCaller, typed.size());
    // The capture log holds what the caller saw, without the protocol.
    const ScreenParts captured = splitStatistics(
        dir.read("capture.log").substr(0, dir.read("capture.log").size() - closedNormally.size()));
    EXPECT_EQ(printable(captured.relay), printable(onLine.relay));
}

// The caller hangs up: carrier lost, exit code 2.
TEST_P(TelnetCallerTest, HangUpIsCarrierLoss) {
    TempDir dir;
    CallerConnection line;
    ScriptedTelnetHost host({hostSends("welcome\r\n")});
    auto door = startForCaller(line, dir, GetParam().how, {"A=" + host.hostSpec()});
    ASSERT_TRUE(line.received().waitFor("welcome\r\n", within(longWait)))
        << printable(line.received().text());
    line.hangUp();
    EXPECT_EQ(finishDoor(*door), 2);
    EXPECT_NE(door->stdoutText().find("Carrier lost.\r\n"), std::string::npos)
        << printable(door->stdoutText());
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));
}

INSTANTIATE_TEST_SUITE_P(HandOvers, TelnetCallerTest, ::testing::ValuesIn(handOvers),
                         [](const auto& row) { return std::string(row.param.name); });

// A plain caller (emulation 0) is offered no BINARY and refused it when its
// client asks; its minutes come from the file. Its client ends a line with
// CR NUL, which a text-mode host gets as CR LF at once.
TEST(TelnetCaller, PlainCallerWithMinutesFromTheFile) {
    TempDir dir;
    CallerConnection line;
    // The greeting comes once the door has answered, so the caller's typing
    // can't overtake the door's own requests on the way to the host.
    ScriptedTelnetHost host({hostSends(doTermType + sendTermType),
                             hostExpects(wontTermType + doEcho), hostSends("hello\r\n"),
                             hostExpects("ab\r\n"), hostSends("bye\r\n"), hostCloses()});
    auto door = startForCaller(line, dir, HandOver::door32, {"A=" + host.hostSpec()}, "3", "0");
    ASSERT_TRUE(line.received().waitFor("hello\r\n", within(longWait)))
        << printable(line.received().text());
    line.send(willBinary + "ab\r\0"s);

    ASSERT_EQ(finishDoor(*door), 0) << host.failure();
    EXPECT_EQ(host.failure(), "");
    ASSERT_TRUE(line.received().waitEnd(within(shortWait)));
    const TelnetStream seen = takeApart(line.received().text());
    EXPECT_EQ(printable(seen.commands), printable(offersPlain + "\xff\xfe\x00"s));
    const ScreenParts onLine = splitStatistics(seen.data);
    // The door echoes (the host doesn't): the CR and the line end it stands for.
    EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())),
              printable("3 minutes to go.\r\nhello\r\nab\r\nbye\r\n"));
}

// The host menu on a telnet line: the caller's client ends the answer with
// CR NUL, CR LF or CR; the rest of the line end never reaches the host.
struct MenuLineEnd {
    const char* name;
    std::string end;
};

const MenuLineEnd menuLineEnds[] = {{"CrNul", "\r\0"s}, {"CrLf", "\r\n"}, {"CrAlone", "\r"}};

void PrintTo(const MenuLineEnd& row, std::ostream* out) {
    *out << row.name;
}

class TelnetCallerMenu : public ::testing::TestWithParam<MenuLineEnd> {};

TEST_P(TelnetCallerMenu, AnswerPicksTheHost) {
    TempDir dir;
    CallerConnection line;
    ScriptedTelnetHost first({hostSends("host 1\r\n"), hostCloses()});
    ScriptedTelnetHost second({hostSends("host 2\r\n"), hostExpects(doBinary + willBinary),
                               hostExpects("z"), hostCloses()});
    auto door = startForCaller(line, dir, HandOver::door32,
                               {"A=" + first.hostSpec(), "A=" + second.hostSpec()});
    ASSERT_TRUE(line.received().waitFor(menuPrompt, within(longWait)))
        << printable(line.received().text());
    line.send(willNaws + "2" + GetParam().end);
    ASSERT_TRUE(line.received().waitFor("host 2\r\n", within(longWait)))
        << printable(line.received().text());
    line.send("z");

    ASSERT_EQ(finishDoor(*door), 0) << second.failure();
    EXPECT_EQ(printable(second.received()), printable(doBinary + willBinary + "z"));
    EXPECT_FALSE(first.waitConnected(within(std::chrono::milliseconds(0))));
    ASSERT_TRUE(line.received().waitEnd(within(shortWait)));
    const TelnetStream seen = takeApart(line.received().text());
    // The client's agreement to tell its size needs no answer.
    EXPECT_EQ(printable(seen.commands), printable(offersGraphics));
    EXPECT_NE(seen.data.find(menuPrompt + "2\r\n"), std::string::npos) << printable(seen.data);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, TelnetCallerMenu, ::testing::ValuesIn(menuLineEnds),
                         [](const auto& row) { return std::string(row.param.name); });

// A DOOR32.SYS that can't be used: its message on the screen, then the
// banner; exit code 1, no connection, nothing on the caller's line.
struct BadFile {
    const char* name;
    std::string content;  // "%" stands for the caller's handle
    std::string message;
};

const BadFile badFiles[] = {
    {"NineLines", "2\r\n%\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n", "Error reading doorfile.\r\n"},
    {"CommTypeFive", door32("5", "%", "60", "1"),
     "DOOR32.SYS line 1: the comm type must be 0, 1 or 2.\r\n"},
    {"HandleNotANumber", door32("2", "socket", "60", "1"),
     "DOOR32.SYS line 2: the handle is not a number.\r\n"},
    {"HandleNotOpen", door32("2", "97", "60", "1"),
     "DOOR32.SYS line 2: the handle is not a connected socket of 3 or above.\r\n"},
    {"HandleAFile", door32("2", "98", "60", "1"),
     "DOOR32.SYS line 2: the handle is not a connected socket of 3 or above.\r\n"},
};

void PrintTo(const BadFile& row, std::ostream* out) {
    *out << row.name;
}

class BadDoor32 : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadDoor32, RefusedWithAMessageAndNoConnection) {
    const BadFile& row = GetParam();
    TempDir dir;
    CallerConnection line;
    ScriptedTelnetHost host;
    std::string content = row.content;
    const std::string handle = std::to_string(line.doorEnd());
    for (size_t at = content.find('%'); at != std::string::npos; at = content.find('%')) {
        content.replace(at, 1, handle);
    }
    dir.write("door32.sys", content);
    dir.write("plain-file", "not a socket");
    ProcessOptions options;
    options.fds.push_back({line.doorEnd(), line.doorEnd()});
    // Descriptor 98 is a plain file, for the row that names it.
    const int file = open(dir.file("plain-file").c_str(), O_RDONLY | O_CLOEXEC);
    options.fds.push_back({98, file});
    auto door = startDoor({"A=" + host.hostSpec(), "F3=" + dir.file("door32.sys")}, options);
    close(file);
    line.closeDoorEnd();

    ASSERT_EQ(finishDoor(*door), 1);
    EXPECT_EQ(printable(door->stdoutText()), printable(row.message + banner));
    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
    ASSERT_TRUE(line.received().waitEnd(within(shortWait)));
    EXPECT_EQ(printable(line.received().text()), "");
}

INSTANTIATE_TEST_SUITE_P(Files, BadDoor32, ::testing::ValuesIn(badFiles),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

// The door when something around it goes wrong: a host that resets the
// connection or stops reading, a caller's line that stops reading or hangs up
// in the middle of a write, logs on a full disk, and drop files and host names
// far larger than any BBS writes. Each run must end with the right code and
// the right closing lines, lose no byte that it reports as relayed, and never
// spin while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "caller_line.h"
#include "support/fault_host.h"
#include "support/fault_line.h"

namespace e2e {
namespace {

const std::string socketErrorInMain = "Socket error in thread main log file closed.\r\n";
const std::string displayErrorInNA = "Display error in thread NA log file closed.\r\n";
const std::string displayErrorInMain = "Display error in thread main log file closed.\r\n";
const std::string carrierLost = "Carrier lost.\r\n";

// A stream in which every byte value occurs and no block repeats another, so
// a lost, doubled or reordered block can't go unnoticed.
std::string noise(std::size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    uint32_t x = seed;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

// Numbered lines of printable text, for a text-mode run.
std::string numberedLines(std::size_t n) {
    std::string text;
    for (int i = 0; text.size() < n; ++i) {
        text += "line " + std::to_string(i) + " of the host's long listing\r\n";
    }
    text.resize(n);
    return text;
}

// Compares two long byte strings and says where they part, rather than
// printing megabytes.
::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected; first difference at offset " << at << ": \""
           << printable(actual.substr(at, 32)) << "\" instead of \""
           << printable(expected.substr(at, 32)) << "\"";
}

::testing::AssertionResult isPrefix(std::string_view part, std::string_view whole) {
    if (part.size() <= whole.size()) return sameBytes(part, whole.substr(0, part.size()));
    return ::testing::AssertionFailure()
           << part.size() << " bytes, more than the " << whole.size() << " there are";
}

// The door's CPU time over a stretch in which it can only wait. A thread that
// polls in a loop burns a whole core; one that blocks or sleeps its pauses
// uses almost nothing. The limit is a tenth of the stretch, far above what a
// waiting door needs even under a sanitizer, far below a spinning one.
void expectIdleWhileStalled(Process& door) {
    constexpr auto stretch = std::chrono::seconds(2);
    const long before = cpuTicks(door.pid());
    std::this_thread::sleep_for(stretch);
    const long after = cpuTicks(door.pid());
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    const long limit = sysconf(_SC_CLK_TCK) * stretch.count() / 10;
    EXPECT_LE(after - before, limit)
        << "the door used " << (after - before) << " clock ticks while it could only wait";
    EXPECT_EQ(door.waitExit(within(std::chrono::milliseconds(0))), Process::timedOut)
        << "the door ended during the stall";
}

// A log's text before its closing line, which must be `closing`.
std::string beforeClosing(const std::string& log, const std::string& closing) {
    EXPECT_TRUE(log.ends_with(closing))
        << printable(log.substr(log.size() - std::min<std::size_t>(log.size(), 200)));
    return log.ends_with(closing) ? log.substr(0, log.size() - closing.size()) : log;
}

// Text with "Carrier lost.\r\n" taken off its end, where it must stand once:
// of the threads that may notice a hang-up at the same moment, one says so.
std::string withoutCarrierLost(const std::string& text) {
    EXPECT_TRUE(text.ends_with(carrierLost) && !text.ends_with(carrierLost + carrierLost))
        << printable(text.substr(text.size() - std::min<std::size_t>(text.size(), 100)));
    return text.ends_with(carrierLost) ? text.substr(0, text.size() - carrierLost.size()) : text;
}

// ---------------------------------------------------------------------------
// The host resets the connection.

// The host sends a listing and then throws the connection away (SO_LINGER 0,
// close: a reset, not a close). The door's side has acknowledged every byte
// before the reset, so the caller must get all of it. A reset after the
// host's data is what a host's kernel sends when the host closes with bytes
// of the door's unread, and the door can't tell the two apart: the run ends
// as the host's close. The host has taken the door's requests first: they
// are all the door sends unanswered, so no send of the door's meets the
// reset, and only the read does.
TEST(HostFault, ResetAfterDataShowsEveryByteAndEndsAsTheHostsClose) {
    TempDir dir;
    RawHost host;
    auto door = startDoor({"A=" + host.hostSpec(), "L=" + dir.file("capture.log"),
                           "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")});
    ASSERT_TRUE(host.accept(within(longWait)));
    ASSERT_TRUE(host.send("hello\r\n", within(longWait)));
    ASSERT_TRUE(host.startReading().waitFor(doBinary + willBinary, within(longWait)));
    const std::string listing = "hello\r\n" + numberedLines(48 * 1024);
    ASSERT_TRUE(host.send(listing.substr(7), within(longWait)));
    ASSERT_TRUE(host.waitAcknowledged(within(longWait)));
    host.reset();

    ASSERT_EQ(finishDoor(*door), 0) << printable(door->stdoutText().substr(0, 300));
    const ScreenParts screen = splitStatistics(door->stdoutText());
    EXPECT_TRUE(sameBytes(afterOpening(screen.relay, host.port()), listing));
    // Every log is closed normally; the capture log holds what the screen
    // showed, the raw log all the host sent.
    EXPECT_TRUE(
        sameBytes(beforeClosing(dir.read("capture.log"), closedNormally), door->stdoutText()));
    EXPECT_TRUE(sameBytes(beforeClosing(dir.read("raw.log"), closedNormally), listing));
    EXPECT_EQ(printable(beforeClosing(dir.read("debug.log"), closedNormally)),
              printable(screen.statistics));
}

// ---------------------------------------------------------------------------
// The host stops reading while the caller types.

enum class AfterHostStall { hostReadsAgain, hostCloses, callerHangsUp };

struct HostStallCase {
    const char* name;
    AfterHostStall after;
};

void PrintTo(const HostStallCase& row, std::ostream* out) {
    *out << row.name;
}

class HostStallTest : public ::testing::TestWithParam<HostStallCase> {};

// The caller types without a pause while the host reads nothing: the door's
// send to the host blocks, it stops reading the line, and the line fills up.
// All that time the door must wait without spinning. When the host reads
// again, everything typed arrives, in order; when the host closes instead, the
// run ends normally; when the caller hangs up, the door notices the dead line
// on its own, however long the host keeps not reading.
TEST_P(HostStallTest, DoorWaitsIdleAndLosesNothing) {
    const HostStallCase& row = GetParam();
    TempDir dir;
    RawHost host(RawHost::Buffers::narrow);
    QuietLine line;
    ProcessOptions options;
    options.fds.push_back({lineFd, line.slave()});
    auto door =
        startDoor({"A=" + host.hostSpec(), "H=3", "O=8", "L=" + dir.file("capture.log")}, options);
    line.closeSlave();
    StreamReader& callerSees = line.startReading();
    ASSERT_TRUE(host.accept(within(longWait)));
    // The host echoes: the line carries nothing but the host's own output.
    ASSERT_TRUE(host.send(willEcho + "ready\r\n", within(longWait)));
    ASSERT_TRUE(callerSees.waitFor("ready\r\n", within(longWait))) << printable(callerSees.text());

    const std::string typing = noise(2 * 1024 * 1024, 7);
    std::thread typist([&] { line.type(typing, within(std::chrono::seconds(120))); });
    const bool stalled =
        waitStalled([&] { return line.typed(); }, std::chrono::seconds(1), within(longWait));
    if (stalled) expectIdleWhileStalled(*door);
    line.stopTyping();
    typist.join();
    ASSERT_TRUE(stalled) << "the line kept taking bytes: " << line.typed();
    const std::size_t typed = line.typed();
    ASSERT_LT(typed, typing.size()) << "everything went through; nothing stalled";

    if (row.after == AfterHostStall::callerHangsUp) {
        line.hangUp();
        ASSERT_EQ(finishDoor(*door), 2) << printable(door->stdoutText().substr(0, 300));
        const std::string relayed = splitStatistics(door->stdoutText()).relay;
        EXPECT_TRUE(relayed.ends_with(carrierLost)) << printable(relayed);
        EXPECT_TRUE(dir.read("capture.log").ends_with(closedNormally));
        return;
    }

    StreamReader& hostGot = host.startReading();
    const std::string expected = doEcho + doubledIac(std::string_view(typing).substr(0, typed));
    if (row.after == AfterHostStall::hostReadsAgain) {
        EXPECT_TRUE(hostGot.waitFor(expected.substr(expected.size() - 64), within(longWait)));
    }
    host.closeWrite();

    ASSERT_EQ(finishDoor(*door), 0);
    const ScreenParts screen = splitStatistics(door->stdoutText());
    EXPECT_EQ(printable(afterOpening(screen.relay, host.port())), printable("ready\r\n"));
    const std::string capture = beforeClosing(dir.read("capture.log"), closedNormally);
    EXPECT_EQ(printable(capture), printable(door->stdoutText()));
    if (row.after == AfterHostStall::hostReadsAgain) {
        EXPECT_TRUE(sameBytes(hostGot.text(), expected));
        // Every byte the caller typed was read from the line and counted.
        ASSERT_NE(screen.statistics, "");
        EXPECT_EQ(screen.fromCaller, typed);
    } else {
        EXPECT_TRUE(isPrefix(hostGot.text(), expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, HostStallTest,
    ::testing::Values(HostStallCase{"HostReadsAgain", AfterHostStall::hostReadsAgain},
                      HostStallCase{"HostCloses", AfterHostStall::hostCloses},
                      HostStallCase{"CallerHangsUp", AfterHostStall::callerHangsUp}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// The caller's line stops reading while the host sends.

// The host sends a megabyte in binary mode while nobody reads the
// caller's line: the door's writes to the line stall, its receive loop stops
// reading the socket and the host's sends block. The fixture brings the run to
// that point.
class LineStallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessOptions options;
        options.fds.push_back({lineFd, line.slave()});
        door = startDoor({"A=" + host.hostSpec(), "H=3", "O=8", "L=" + dir.file("capture.log"),
                          "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")},
                         options);
        line.closeSlave();
        ASSERT_TRUE(host.accept(within(longWait)));
        ASSERT_TRUE(door->readUntil("Connected to ", within(longWait)));
        sender =
            std::thread([this] { host.send(doubledIac(data), within(std::chrono::seconds(120))); });
        ASSERT_TRUE(
            waitStalled([this] { return host.sent(); }, std::chrono::seconds(1), within(longWait)))
            << "the host could send everything: the line never stalled";
        ASSERT_LT(host.sent(), doubledIac(data).size());
    }

    void TearDown() override {
        host.cancelSends();
        if (sender.joinable()) sender.join();
    }

    TempDir dir;
    RawHost host{RawHost::Buffers::narrow};
    QuietLine line;
    std::unique_ptr<Process> door;
    const std::string data = noise(1024 * 1024, 11);
    std::thread sender;
};

// Once the caller reads again, every byte the host sent reaches the line, in
// order, nothing lost in the stalled writes.
TEST_F(LineStallTest, DoorWaitsIdleAndDeliversEverythingOnceTheLineDrains) {
    expectIdleWhileStalled(*door);
    StreamReader& callerSees = line.startReading();
    ASSERT_TRUE(
        callerSees.waitFor(data.substr(data.size() - 64), within(std::chrono::seconds(120))))
        << callerSees.text().size() << " bytes reached the line";
    sender.join();
    host.closeWrite();

    ASSERT_EQ(finishDoor(*door), 0);
    ASSERT_TRUE(callerSees.waitEnd(within(shortWait)));
    const ScreenParts onLine = splitStatistics(callerSees.text());
    EXPECT_TRUE(sameBytes(afterOpening(onLine.relay, host.port()), data));
    EXPECT_TRUE(sameBytes(door->stdoutText(), callerSees.text()));
    EXPECT_TRUE(
        sameBytes(beforeClosing(dir.read("capture.log"), closedNormally), callerSees.text()));
}

// The caller hangs up while the door is in the middle of a write that the line
// does not take: the write fails, which is the carrier lost, not an output
// error. The message goes to the screen and the capture log, which hold what
// the line had taken, and every log closes normally.
TEST_F(LineStallTest, HangUpInTheMiddleOfAWriteIsCarrierLost) {
    line.hangUp();
    const int code = finishDoor(*door);
    ASSERT_EQ(code, 2) << printable(door->stdoutText().substr(0, 300));
    host.cancelSends();
    sender.join();

    // The screen gets each block before the line does and the capture log
    // after it, so the capture may hold less than the screen, never more.
    const ScreenParts screen = splitStatistics(door->stdoutText());
    ASSERT_NE(screen.statistics, "");
    const std::string shown = afterOpening(withoutCarrierLost(screen.relay), host.port());
    EXPECT_TRUE(isPrefix(shown, data));
    EXPECT_GE(shown.size(), 4096u) << "the line took nothing before it stalled";

    const std::string capture = beforeClosing(dir.read("capture.log"), closedNormally);
    const ScreenParts captured = splitStatistics(capture);
    EXPECT_EQ(printable(captured.statistics), printable(screen.statistics));
    EXPECT_TRUE(isPrefix(afterOpening(withoutCarrierLost(captured.relay), host.port()), shown));
    EXPECT_EQ(printable(beforeClosing(dir.read("debug.log"), closedNormally)),
              printable(screen.statistics));
    EXPECT_TRUE(isPrefix(beforeClosing(dir.read("raw.log"), closedNormally), doubledIac(data)));
}

// ---------------------------------------------------------------------------
// Logs on a full disk.

struct FullDiskCase {
    const char* name;
    std::string fullLog;  // the option whose file is /dev/full
    std::string hostSends;
    bool connectLineShown;  // after the banner
    std::string message;    // on the screen after that, and in the other logs
    std::string rawLogged;  // what the raw log holds before the message, when it is a plain file
    std::string closing;    // in the logs that are plain files
};

void PrintTo(const FullDiskCase& row, std::ostream* out) {
    *out << row.name;
}

const FullDiskCase fullDiskCases[] = {
    // The capture log fails with the banner, the door's first output to the
    // caller; nothing came from the host yet.
    {"CaptureLog", "L=", "hello\r\n", false, "Can't write to log file \"/dev/full\".\r\n", "",
     displayErrorInNA},
    // The debug trace fails at the first request of the host that it records;
    // the data before it in the same block is never shown.
    {"DebugFile", "D=", "hello\r\n" + doTermType, true,
     "Can't write to debug file \"/dev/full\".\r\n", "hello\r\n" + doTermType, displayErrorInMain},
    // The raw log fails with the host's first block, which is never shown.
    {"RawLog", "LR=", "hello\r\n", true, "Can't write to raw log file \"/dev/full\".\r\n", "",
     displayErrorInMain},
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {};

// A log on a full disk ends the run with exit code 5 and a message that names
// the file, on the screen and in the other logs; the statistics line (when
// the run lasted a second) still reaches the screen and the logs that can
// take it, and every closing line names the same ending.
TEST_P(FullDiskTest, EndsTheRunNamingTheFile) {
    const FullDiskCase& row = GetParam();
    TempDir dir;
    ScriptedTelnetHost host({hostSends(row.hostSends), hostCloses()});
    std::vector<std::string> args = {"A=" + host.hostSpec()};
    const std::pair<std::string, std::string> logs[] = {
        {"L=", "capture.log"}, {"LR=", "raw.log"}, {"D=", "debug.log"}};
    for (const auto& [key, file] : logs) {
        args.push_back(key + (key == row.fullLog ? "/dev/full" : dir.file(file)));
    }
    auto door = startDoor(args);
    ASSERT_EQ(finishDoor(*door), 5) << printable(door->stdoutText());

    const ScreenParts screen = splitStatistics(door->stdoutText());
    if (row.connectLineShown) {
        EXPECT_EQ(printable(afterOpening(screen.relay, host.port())), printable(row.message));
    } else {
        EXPECT_EQ(printable(screen.relay), printable(banner + row.message));
    }
    if (row.fullLog != "L=") {
        EXPECT_EQ(printable(beforeClosing(dir.read("capture.log"), row.closing)),
                  printable(door->stdoutText()));
    }
    if (row.fullLog != "D=") {
        EXPECT_EQ(printable(beforeClosing(dir.read("debug.log"), row.closing)),
                  printable(row.message + screen.statistics));
    }
    if (row.fullLog != "LR=") {
        EXPECT_EQ(printable(beforeClosing(dir.read("raw.log"), row.closing)),
                  printable(row.rawLogged + row.message));
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, FullDiskTest, ::testing::ValuesIn(fullDiskCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The capture log fills up in the middle of the run: here it reaches the
// file size limit (ulimit -f), which is what a full quota looks like to the
// door. The write fails like any other output; the run must not be killed by
// the signal the limit raises, which would leave the logs without their
// closing lines and the BBS with no exit code at all.
TEST(FullDisk, CaptureLogReachingTheFileSizeLimitIsAnOutputError) {
    TempDir dir;
    const std::string listing = numberedLines(64 * 1024);
    ScriptedTelnetHost host({hostSends(listing)});
    ProcessOptions options;
    const std::string capturePath = dir.file("capture.log");
    options.args = {"-c",
                    "ulimit -f 16 && exec \"$0\" \"$@\"",
                    varnelPath,
                    "A=" + host.hostSpec(),
                    "L=" + capturePath,
                    "D=" + dir.file("debug.log")};
    Process door("/bin/sh", options);
    ASSERT_EQ(finishDoor(door), 5) << printable(door.stdoutText().substr(0, 300));

    // The screen shows each block before the capture log gets it: the block
    // that did not fit is the last thing relayed, then the message that names
    // the file; the statistics line follows when the run crossed a second.
    const std::string message = "Can't write to log file \"" + capturePath + "\".\r\n";
    const ScreenParts screen = splitStatistics(door.stdoutText());
    ASSERT_TRUE(screen.relay.ends_with(message)) << printable(
        screen.relay.substr(screen.relay.size() - std::min<std::size_t>(screen.relay.size(), 200)));
    const std::string shown =
        afterOpening(screen.relay.substr(0, screen.relay.size() - message.size()), host.port());
    const std::string debug = beforeClosing(dir.read("debug.log"), displayErrorInNA);
    EXPECT_EQ(printable(debug), printable(message + screen.statistics));
    const std::string capture = dir.read("capture.log");
    EXPECT_GE(capture.size(), 4096u);
    EXPECT_TRUE(isPrefix(capture, screen.relay));
    EXPECT_LT(capture.size(), screen.relay.size());
    EXPECT_TRUE(isPrefix(shown, listing));
}

// ---------------------------------------------------------------------------
// Inputs far larger than anything a BBS writes.

constexpr std::size_t fiveMegabytes = 5 * 1024 * 1024;

// A DORINFO1.DEF for a graphics caller with `minutes` left, its lines ended by
// CR LF. The tests hand the line over with H=3, so its COM line is not read.
std::string dorinfo(const std::string& firstLine, const std::string& minutes) {
    const std::string lines[] = {firstLine,          "HAL", "BRENNAN", "COM3",
                                 "19200 BAUD,N,8,1", "0",   "MARTA",   "KOENIG",
                                 "DULUTH, MN",       "1",   "50",      minutes};
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

struct HugeDropFile {
    const char* name;
    std::string (*contents)();
    int exitCode;
    // On the line: after the banner and the connect line when the run
    // connects (exit code 0), else all of it.
    std::string shown;
};

void PrintTo(const HugeDropFile& row, std::ostream* out) {
    *out << row.name;
}

// The file is read a line at a time into a buffer of fixed size: a longer
// line is cut there and is still one line, so the lines after it read as
// written; lines after the last one the door needs are never read.
const HugeDropFile hugeDropFiles[] = {
    {"FirstLineOfFiveMegabytes", [] { return dorinfo(std::string(fiveMegabytes, 'x'), "30"); }, 0,
     "hello\r\n"},
    {"FiveMegabytesOfLinesAfterTheLastLineNeeded",
     [] { return dorinfo("LAKESIDE EXCHANGE BBS", "30") + numberedLines(fiveMegabytes); }, 0,
     "hello\r\n"},
};

class HugeDropFileTest : public ::testing::TestWithParam<HugeDropFile> {};

TEST_P(HugeDropFileTest, ReadsNoMoreThanItNeeds) {
    const HugeDropFile& row = GetParam();
    TempDir dir;
    dir.write("DORINFO1.DEF", row.contents());
    ScriptedTelnetHost host({hostSends("hello\r\n"), hostCloses()});
    Pty line;
    auto door = startDoorOnLine({"A=" + host.hostSpec(), "H=3", "FD=" + dir.file("DORINFO1.DEF")},
                                line.slave());
    ASSERT_EQ(finishDoor(*door), row.exitCode) << printable(door->stdoutText());
    line.closeSlave();
    ASSERT_TRUE(line.output().waitEnd(within(shortWait)));
    const ScreenParts onLine = splitStatistics(line.output().text());
    if (row.exitCode == 0) {
        EXPECT_EQ(printable(afterOpening(onLine.relay, host.port())), printable(row.shown));
    } else {
        EXPECT_EQ(printable(onLine.relay), printable(row.shown));
        EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HugeDropFileTest, ::testing::ValuesIn(hugeDropFiles),
                         [](const auto& row) { return std::string(row.param.name); });

// A host name as long as one environment entry can be on Linux (128 KiB with
// the name "VARNEL.A=" and the NUL); the command line allows no more.
constexpr std::size_t longestHostName = 128 * 1024 - sizeof "VARNEL.A=";

struct HugeHostName {
    const char* name;
    char fill;
    int exitCode;
    std::regex shown;
    std::string closing;
};

void PrintTo(const HugeHostName& row, std::ostream* out) {
    *out << row.name;
}

const HugeHostName hugeHostNames[] = {
    {"Letters", 'a', 3, std::regex("Can't resolve host name\\.\r\n"), socketErrorInMain},
    // Digits alone that make no address are a name like any other.
    {"Digits", '1', 3, std::regex("Can't resolve host name\\.\r\n"), socketErrorInMain},
};

class HugeHostNameTest : public ::testing::TestWithParam<HugeHostName> {};

TEST_P(HugeHostNameTest, EndsWithTheConnectionFailure) {
    const HugeHostName& row = GetParam();
    TempDir dir;
    ProcessOptions options;
    options.env = {"VARNEL.A=" + std::string(longestHostName, row.fill)};
    auto door = startDoor({"DNS=5", "D=" + dir.file("debug.log")}, options);
    ASSERT_EQ(finishDoor(*door), row.exitCode) << printable(door->stdoutText().substr(0, 300));
    const ScreenParts screen = splitStatistics(door->stdoutText());
    EXPECT_TRUE(std::regex_match(screen.relay, row.shown)) << printable(screen.relay);
    EXPECT_EQ(printable(beforeClosing(dir.read("debug.log"), row.closing)),
              printable(screen.statistics));
}

INSTANTIATE_TEST_SUITE_P(Names, HugeHostNameTest, ::testing::ValuesIn(hugeHostNames),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// The end of a run whose line or screen takes nothing.

enum class StuckLine { none, socket, pty };

struct StuckEnding {
    const char* name;
    StuckLine line;   // the caller's line, which nobody reads (none: the console)
    bool fullScreen;  // standard output a pipe that nobody reads
    int signal;
    int exitCode;
    std::string closing;
};

void PrintTo(const StuckEnding& row, std::ostream* out) {
    *out << row.name;
}

const std::string closedByUnknown = "Unknown error in thread NA log file closed.\r\n";

const StuckEnding stuckEndings[] = {
    // The BBS keeps the caller's socket open but no longer reads it.
    {"SocketLineNeverRead", StuckLine::socket, false, SIGTERM, 254, closedByUnknown},
    {"PtyLineNeverDrained", StuckLine::pty, false, SIGTERM, 254, closedByUnknown},
    {"ScreenAFullPipe", StuckLine::none, true, SIGINT, 254, closedByUnknown},
    // The hang-up's "Carrier lost." goes to a screen that takes nothing.
    {"SocketLineAndScreenStuck", StuckLine::socket, true, SIGHUP, 2, closedNormally},
};

// How long a run may take to end after the signal, whatever its outputs do.
constexpr auto endingBound = std::chrono::seconds(10);

// The host sends until the door's outputs stall; then the signal must end the
// run in bounded time, through the exit path: the logs get the statistics
// line and their closing lines, whatever the line and the screen could take.
class StuckEndingTest : public ::testing::TestWithParam<StuckEnding> {};

TEST_P(StuckEndingTest, SignalEndsTheRunInBoundedTime) {
    const StuckEnding& row = GetParam();
    TempDir dir;
    RawHost host(RawHost::Buffers::narrow);
    ProcessOptions options;
    std::vector<std::string> args = {"A=" + host.hostSpec(), "O=8", "L=" + dir.file("capture.log"),
                                     "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")};

    BbsListener bbs;
    int callerSocket = -1;  // the caller's end, never read
    int doorSocket = -1;
    QuietLine quiet;
    if (row.line == StuckLine::socket) {
        callerSocket = bbs.connectCaller();
        doorSocket = bbs.accept();
        ASSERT_GE(callerSocket, 0);
        // Small fixed buffers: the line is full after tens of kilobytes.
        const int small = 32 * 1024;
        setsockopt(callerSocket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(doorSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        options.fds.push_back({lineFd, doorSocket});
        args.push_back("H=3");
    } else if (row.line == StuckLine::pty) {
        options.fds.push_back({lineFd, quiet.slave()});
        args.push_back("H=3");
    }
    int screen[2] = {-1, -1};
    if (row.fullScreen) {
        ASSERT_EQ(pipe2(screen, O_CLOEXEC), 0);
        options.out = Stdio::from(screen[1]);
    }

    auto door = startDoor(args, options);
    if (doorSocket >= 0) close(doorSocket);
    quiet.closeSlave();
    if (screen[1] >= 0) close(screen[1]);
    ASSERT_TRUE(host.accept(within(longWait)));
    const std::string data = noise(16 * 1024 * 1024, 5);
    std::thread sender([&] { host.send(doubledIac(data), within(std::chrono::seconds(120))); });
    const bool stalled =
        waitStalled([&] { return host.sent(); }, std::chrono::seconds(1), within(longWait));

    int code = Process::timedOut;
    if (stalled) {
        door->kill(row.signal);
        code = door->waitExit(within(endingBound));
    }
    host.cancelSends();
    sender.join();
    ASSERT_TRUE(stalled) << "the door's outputs never stalled";
    ASSERT_LT(host.sent(), doubledIac(data).size());
    ASSERT_EQ(code, row.exitCode) << "the run did not end within " << endingBound.count()
                                  << " s of the signal";
    expectNoSanitizerReport(*door);

    // The capture log got the statistics line after what the caller was
    // sent, and the debug file that line alone; each log its closing line.
    const ScreenParts captured =
        splitStatistics(beforeClosing(dir.read("capture.log"), row.closing));
    EXPECT_NE(captured.statistics, "");
    EXPECT_GT(captured.toCaller, 0u);
    EXPECT_EQ(printable(beforeClosing(dir.read("debug.log"), row.closing)),
              printable(captured.statistics));
    EXPECT_TRUE(isPrefix(beforeClosing(dir.read("raw.log"), row.closing), doubledIac(data)));

    if (callerSocket >= 0) close(callerSocket);
    for (int fd : screen) {
        if (fd >= 0) close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StuckEndingTest, ::testing::ValuesIn(stuckEndings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

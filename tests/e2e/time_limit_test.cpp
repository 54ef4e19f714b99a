// The caller's time limit, run on the door built with a divided sleep clock
// (a minute of the limit passes in 1/divisor of a minute): the warnings, the
// final message, exit code 0 and the debug file's lines.
#include <gtest/gtest.h>

#include "door.h"

namespace e2e {
namespace {

struct LimitCase {
    const char* name;
    unsigned minutes;              // T=
    unsigned long divisor;         // VARNEL_TEST_SLEEP_DIVISOR
    std::string caller;            // what the caller reads after the connect line
    std::string debug;             // the debug file before its statistics and closing lines
    unsigned long waitsAtLeastMs;  // the whole limit, on the divided clock
};

const std::string fiveToGo = "5 minutes to go.\r\n";
// The debug file in these tests is /dev/full; the message names it.
const std::string debugWriteFailed = "Can't write to debug file \"/dev/full\".\r\n";

// The timer notes in the debug file, before anything else, the priority it
// got: real-time where the test may have it (root), else a nice value.
// Takes that line out of the debug text and returns it (empty when missing).
std::string takePriorityLine(std::string& debug) {
    static const std::regex line(
        "^Timer priority: (real-time [1-9][0-9]*|nice -?[0-9]+)"
        "\\.\r\n");
    std::smatch match;
    if (!std::regex_search(debug, match, line)) return {};
    const std::string found = match.str(0);
    debug.erase(0, found.size());
    return found;
}

const LimitCase limits[] = {
    {"OneMinute", 1, 600, "1 minute to go.\r\n" + timeExceeded, timeExceeded, 100},
    {"ThreeMinutes", 3, 600, "3 minutes to go.\r\n" + timeExceeded, timeExceeded, 300},
    // Warned at once by start-up; the debug file hears it from the timer.
    {"FiveMinutes", 5, 600, fiveToGo + timeExceeded, fiveToGo + timeExceeded, 500},
    // No warning at start-up; the timer's comes five minutes before the end.
    {"SixMinutes", 6, 600, fiveToGo + timeExceeded, fiveToGo + timeExceeded, 600},
    // Capped at a day: the warning after 1435 minutes.
    {"TwoThousandMinutes", 2000, 100000, fiveToGo + timeExceeded, fiveToGo + timeExceeded, 864},
    // The largest limit whose milliseconds still fit 32 bits: without the cap
    // it would take 43 s here, beyond the test's deadline.
    {"FarAboveTheCap", 71582, 100000, fiveToGo + timeExceeded, fiveToGo + timeExceeded, 864},
};

// Failure messages name the row rather than dump its bytes.
void PrintTo(const LimitCase& row, std::ostream* out) {
    *out << row.name;
}

class TimeLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimitTest, WarnsThenEndsTheCallNormally) {
    const LimitCase& row = GetParam();
    TempDir dir;
    // A silent host: nothing it sends can mix with the warnings on the screen.
    ScriptedTelnetHost host;
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=" + std::to_string(row.divisor)};
    const Deadline started = Clock::now();
    auto door = startDoor({"A=" + host.hostSpec(), "T=" + std::to_string(row.minutes),
                           "D=" + dir.file("debug.log"), "L=" + dir.file("capture.log")},
                          options, fastclockPath);

    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_GE(elapsed.count(), static_cast<long>(row.waitsAtLeastMs));
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    // The door closed the connection when the time was up.
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    const std::string screen = door->stdoutText();
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
    const ScreenParts parts = splitStatistics(screen);
    std::string debug = dir.read("debug.log");
    EXPECT_NE(takePriorityLine(debug), "") << printable(debug);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parts.relay, match, connectLine(host.port())))
        << printable(screen);
    // Whether or not the test may raise the timer, the caller hears nothing
    // about priority: not having the right is no failure.
    EXPECT_EQ(printable(parts.relay), printable(banner + match.str(0) + row.caller));
    EXPECT_EQ(printable(debug), printable(row.debug + parts.statistics + closedNormally));
}

INSTANTIATE_TEST_SUITE_P(Limits, TimeLimitTest, ::testing::ValuesIn(limits),
                         [](const auto& row) { return std::string(row.param.name); });

struct FailureCase {
    const char* name;
    unsigned minutes;
    bool noRealtimePriority;
    bool debugFull;  // the debug file is /dev/full: every write fails
    std::string caller;
    std::string debug;  // when it is a real file: before statistics and closing lines
    int exitCode;
    std::string closing;  // the capture log's closing line
};

void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

const std::string timerFailed = "Unknown error in thread timer log file closed.\r\n";

const FailureCase failures[] = {
    // Without the right to real-time scheduling (even as root) the timer
    // goes on quietly at the best ordinary priority it may have.
    {"RealTimeRefused", 6, true, false, fiveToGo + timeExceeded, fiveToGo + timeExceeded, 0,
     closedNormally},
    {"DebugWriteFailsAtTheWarning", 6, false, true, fiveToGo + debugWriteFailed, "", 255,
     timerFailed},
    // The caller is told the time is up before the debug file fails.
    {"DebugWriteFailsAtTheEnd", 1, false, true,
     "1 minute to go.\r\n" + timeExceeded + debugWriteFailed, "", 255, timerFailed},
};

class TimeLimitFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TimeLimitFailureTest, ReportsAndEndsWithItsCode) {
    const FailureCase& row = GetParam();
    TempDir dir;
    ScriptedTelnetHost host;
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=600"};
    options.noRealtimePriority = row.noRealtimePriority;
    const std::string debugFile = row.debugFull ? "/dev/full" : dir.file("debug.log");
    auto door = startDoor({"A=" + host.hostSpec(), "T=" + std::to_string(row.minutes),
                           "D=" + debugFile, "L=" + dir.file("capture.log")},
                          options, fastclockPath);
    ASSERT_EQ(door->waitExit(within(longWait)), row.exitCode) << printable(door->stdoutText());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);

    const std::string screen = door->stdoutText();
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + row.closing));
    const ScreenParts parts = splitStatistics(screen);
    std::string debug = dir.read("debug.log");
    if (!row.debugFull) {
        const std::string priority = takePriorityLine(debug);
        EXPECT_NE(priority, "") << printable(debug);
        if (row.noRealtimePriority) {
            EXPECT_TRUE(priority.starts_with("Timer priority: nice ")) << printable(priority);
        }
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parts.relay, match, connectLine(host.port())));
    EXPECT_EQ(printable(parts.relay), printable(banner + match.str(0) + row.caller));
    if (!row.debugFull) {
        EXPECT_EQ(printable(debug), printable(row.debug + parts.statistics + closedNormally));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, TimeLimitFailureTest, ::testing::ValuesIn(failures),
                         [](const auto& row) { return std::string(row.param.name); });

// The host ending the call first wins: the timer's messages never appear.
TEST(TimeLimit, HostClosingFirstEndsTheRunBeforeTheLimit) {
    ScriptedTelnetHost host({hostCloses()});
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=600"};
    auto door = startDoor({"A=" + host.hostSpec(), "T=10"}, options, fastclockPath);
    ASSERT_EQ(door->waitExit(within(longWait)), 0);
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    const std::string screen = door->stdoutText();
    EXPECT_EQ(screen.find("to go"), std::string::npos) << printable(screen);
    EXPECT_EQ(screen.find(timeExceeded), std::string::npos) << printable(screen);
    expectNoSanitizerReport(*door);
}

}  // namespace
}  // namespace e2e

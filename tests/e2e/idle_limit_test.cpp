// The idle limit (I=), run on the door built with a divided sleep clock (a
// minute passes in 1/divisor of a minute): with nothing sent either way the
// caller is warned a minute before the end and the run then ends like a used-up
// time limit; data from the host, the caller's line or the console keys starts
// the count again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string idleWarning = "No activity: 1 minute to go.\r\n";
const std::string idleExceeded = "Your idle time limit has been exceeded.  Please call again.\r\n";

struct SilentCase {
    const char* name;
    std::vector<std::string> options;  // besides A=, D= and L=
    unsigned long divisor;             // VARNEL_TEST_SLEEP_DIVISOR
    std::string said;                  // what the caller reads after the connect line
    unsigned long waitsAtLeastMs;      // the whole limit, on the divided clock
};

void PrintTo(const SilentCase& row, std::ostream* out) {
    *out << row.name;
}

const SilentCase silentCases[] = {
    {"TwoMinutes", {"I=2"}, 600, idleWarning + idleExceeded, 200},
    // A one-minute limit has no warning: it would come after every pause.
    {"OneMinute", {"i=1"}, 600, idleExceeded, 100},
    // Taken from the environment as every option is.
    {"FromTheEnvironment", {}, 600, idleWarning + idleExceeded, 200},
    // The idle limit comes first: the time limit's warning never shows.
    {"BeforeTheTimeLimit", {"I=2", "T=30"}, 600, idleWarning + idleExceeded, 200},
};

class IdleLimitSilentTest : public ::testing::TestWithParam<SilentCase> {};

// A host that sends nothing and no caller: the warning, the end, exit code 0,
// and both lines in the debug file.
TEST_P(IdleLimitSilentTest, WarnsThenEndsTheCallNormally) {
    const SilentCase& row = GetParam();
    TempDir dir;
    ScriptedTelnetHost host;
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=" + std::to_string(row.divisor)};
    if (row.options.empty()) options.env.push_back("VARNEL.I=2");
    std::vector<std::string> words = {"A=" + host.hostSpec(), "D=" + dir.file("debug.log"),
                                      "L=" + dir.file("capture.log")};
    words.insert(words.end(), row.options.begin(), row.options.end());
    const Deadline started = Clock::now();
    auto door = startDoor(words, options, fastclockPath);

    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_GE(elapsed.count(), static_cast<long>(row.waitsAtLeastMs));
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    const std::string screen = door->stdoutText();
    const ScreenParts parts = splitStatistics(screen);
    EXPECT_EQ(printable(afterOpening(parts.relay, host.port())), printable(row.said));
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
    std::string debug = dir.read("debug.log");
    // A time limit's thread first notes its priority; that line is not ours.
    if (debug.starts_with("Timer priority: ")) debug.erase(0, debug.find("\r\n") + 2);
    EXPECT_EQ(printable(debug), printable(row.said + parts.statistics + closedNormally));
}

INSTANTIATE_TEST_SUITE_P(Limits, IdleLimitSilentTest, ::testing::ValuesIn(silentCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A limit above a day counts as a day, as the time limit does: 100000 minutes
// would take two minutes here, a day takes 1.7 s. The warning then comes only
// a millisecond or so before the end, so a late wake-up may pass it; the end
// is what this checks.
TEST(IdleLimit, CappedAtADay) {
    ScriptedTelnetHost host;
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=50000"};
    const Deadline started = Clock::now();
    auto door = startDoor({"A=" + host.hostSpec(), "I=100000"}, options, fastclockPath);
    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_GE(elapsed.count(), 1440L * 60000 / 50000);
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    const std::string said = afterOpening(splitStatistics(door->stdoutText()).relay, host.port());
    EXPECT_TRUE(said == idleExceeded || said == idleWarning + idleExceeded) << printable(said);
}

// Who keeps the call going for a while before everything falls silent.
enum class Active { host, callerLine, console };

struct ActivityCase {
    const char* name;
    Active who;
};

void PrintTo(const ActivityCase& row, std::ostream* out) {
    *out << row.name;
}

class IdleLimitActivityTest : public ::testing::TestWithParam<ActivityCase> {};

// A minute is a second here; the limit is three minutes. For longer than
// that, a byte comes every tenth of a second from one side: no warning comes
// meanwhile. Once it stops, the warning follows the last byte after two
// minutes and the end after three.
TEST_P(IdleLimitActivityTest, DataStartsTheCountAgain) {
    const ActivityCase& row = GetParam();
    constexpr auto active = std::chrono::milliseconds(3500);
    constexpr auto limit = std::chrono::milliseconds(3000);
    ScriptedTelnetHost host;
    Pty line;
    Pty console(Pty::Mode::cooked);
    ProcessOptions options;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=60"};
    std::vector<std::string> words = {"A=" + host.hostSpec(), "I=3"};
    if (row.who == Active::callerLine) {
        options.fds.push_back({lineFd, line.slave()});
        words.push_back("H=3");
    }
    if (row.who == Active::console) options.in = Stdio::from(console.slave());
    auto door = startDoor(words, options, fastclockPath);
    ASSERT_TRUE(host.waitConnected(within(longWait)));
    ASSERT_TRUE(door->readUntil("Connected to ", within(longWait)));

    // One dot at a time; the door echoes what the caller types, as the host
    // doesn't, so the screen shows every dot from any side.
    std::string dots;
    const Deadline quiet = Clock::now() + active;
    Deadline lastDot = Clock::now();
    while (Clock::now() < quiet) {
        lastDot = Clock::now();
        switch (row.who) {
            case Active::host:
                ASSERT_TRUE(host.send("."));
                break;
            case Active::callerLine:
                line.type(".");
                break;
            case Active::console:
                console.type(".");
                break;
        }
        dots += ".";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    const auto sinceLastDot =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastDot);
    EXPECT_GE(sinceLastDot.count(), limit.count());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    const ScreenParts parts = splitStatistics(door->stdoutText());
    EXPECT_EQ(printable(afterOpening(parts.relay, host.port())),
              printable(dots + idleWarning + idleExceeded));
    if (row.who != Active::host) {
        EXPECT_TRUE(host.waitReceived(dots, within(shortWait))) << printable(host.received());
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, IdleLimitActivityTest,
                         ::testing::Values(ActivityCase{"Host", Active::host},
                                           ActivityCase{"CallerLine", Active::callerLine},
                                           ActivityCase{"ConsoleKeys", Active::console}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

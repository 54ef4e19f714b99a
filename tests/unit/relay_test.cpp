// The session object: defaults and the stop primitive.
#include "core/relay.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Relay, StopBeforeSetUpRecordsNothing) {
    Relay& r = relay;
    r.running = 0;
    r.exitCode = 0;
    EXPECT_EQ(stop(r, 3, 0), 0);
    EXPECT_EQ(r.exitCode, 0);
}

// The first reason wins: whatever stops come after the first, in whatever
// order, and whatever fails while the exit handler runs (which fixes the
// ending first), the codes the first stop recorded stay; a run that no stop
// ended stays at 254.
namespace {

struct StopEvent {
    enum class Kind { stop, exitHandlerBegins } kind;
    uint8_t exitCode = 0;
    uint8_t threadCode = 0;
};

StopEvent stopWith(uint8_t exitCode, uint8_t threadCode) {
    return {StopEvent::Kind::stop, exitCode, threadCode};
}
// What the exit handler does first: fix the ending, then reopen the caller's
// outputs for the statistics line (running 1 while it writes).
const StopEvent exitHandlerBegins{StopEvent::Kind::exitHandlerBegins};

struct StopOrder {
    const char* name;
    std::vector<StopEvent> events;
    uint8_t exitCode;
    uint8_t threadCode;
};

void PrintTo(const StopOrder& row, std::ostream* out) {
    *out << row.name;
}

const StopOrder stopOrders[] = {
    {"CarrierThenReceiveError", {stopWith(2, 2), stopWith(3, 0)}, 2, 2},
    {"ReceiveErrorThenCarrier", {stopWith(3, 0), stopWith(2, 2)}, 3, 0},
    {"HostClosesThenDisplayError", {stopWith(0, 0), stopWith(5, 4), stopWith(5, 0)}, 0, 0},
    {"TimeLimitThenKeyboard", {stopWith(0, 3), stopWith(6, 1)}, 0, 3},
    // SIGTERM first (the code in force, 254), then the statistics line finds
    // the line hung up or a log full: still 254.
    {"TerminateThenFailuresInTheExitHandler",
     {stopWith(254, 4), exitHandlerBegins, stopWith(2, 4), stopWith(5, 4)},
     254,
     4},
    // The caller hung up first; the exit handler's writes fail after.
    {"CarrierThenFailuresInTheExitHandler",
     {stopWith(2, 2), exitHandlerBegins, stopWith(5, 4), stopWith(2, 4)},
     2,
     2},
    // A refused start: the exit handler's failures don't turn it into 5.
    {"RefusedThenFailuresInTheExitHandler",
     {stopWith(1, 0), exitHandlerBegins, stopWith(5, 4)},
     1,
     0},
    // Never stopped (the host menu answered 0): nothing in the exit handler
    // records a reason either, not even while the outputs are open again.
    {"NeverStoppedThenFailuresInTheExitHandler",
     {exitHandlerBegins, stopWith(5, 4), stopWith(2, 4)},
     254,
     4},
};

class FirstReasonWins : public ::testing::TestWithParam<StopOrder> {};

TEST_P(FirstReasonWins, KeepsTheFirstCodesWhateverComesAfter) {
    const StopOrder& row = GetParam();
    Relay& r = relay;
    r.reset();
    r.ready = 1;
    r.running = 1;
    r.endingThread = threadAny;
    bool decided = false;  // a stop recorded its codes, or the exit handler fixed them
    for (const StopEvent& event : row.events) {
        if (event.kind == StopEvent::Kind::exitHandlerBegins) {
            fixEnding(r);
            r.running = 1;
            r.closingDown = 1;
            decided = true;
            continue;
        }
        const int result = stop(r, event.exitCode, event.threadCode);
        if (!decided) {
            EXPECT_EQ(result, event.exitCode);
            decided = true;
        }
        // Every stop reports the code in force: the first one's.
        EXPECT_EQ(result, r.exitCode);
    }
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_EQ(r.endingThread, row.threadCode);
    r.running = 0;
    r.closingDown = 0;
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstReasonWins, ::testing::ValuesIn(stopOrders),
                         [](const auto& row) { return std::string(row.param.name); });

// Threads that stop at once, each with codes of its own, and the exit
// handler fixing the ending among them: exactly one set of codes is
// recorded, every stop returns it, and it is one of the threads' own.
TEST(FirstReasonWinsRace, OneThreadsCodesStandAndEveryStopReturnsThem) {
    Relay& r = relay;
    for (int round = 0; round < 200; ++round) {
        r.reset();
        r.ready = 1;
        r.running = 1;
        r.endingThread = threadAny;
        std::vector<int> results(4, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(
                [&, t] { results[size_t(t)] = stop(r, uint8_t(2 + t), uint8_t(t)); });
        }
        std::thread handler([&] { fixEnding(r); });
        for (std::thread& thread : threads) thread.join();
        handler.join();
        const uint8_t code = r.exitCode;
        if (code == exitNeverStopped) {
            // The exit handler came first: nobody's codes were taken.
            for (int result : results) EXPECT_EQ(result, exitNeverStopped);
            continue;
        }
        ASSERT_GE(code, 2);
        ASSERT_LE(code, 5);
        EXPECT_EQ(r.endingThread, code - 2);
        for (int result : results) {
            // A thread that came after the first stop sees its code; one that
            // came after fixEnding alone (none stopped yet) sees 254.
            EXPECT_TRUE(result == code) << result << " vs " << int(code);
        }
    }
    r.running = 0;
}

}  // namespace

// The staggered connect over a list of addresses, driven by a fake clock and
// fake sockets: which attempt starts when, which wins, which are closed, and
// when the whole connect gives up. No real time passes.
#include "net/connect_first.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands for "no such time" in the signed millisecond fields. It is tested for before it is used
// as a time, because a plain -1 would count as a moment already past.
constexpr int64_t never = -1;

// How the attempt to one address goes.
struct Behaviour {
    // Decides whether the address gets an attempt at all: with failed or noSocket nothing goes
    // into live_, and the two fields below have no effect.
    ConnectAttempts::Start start = ConnectAttempts::Start::pending;
    int64_t completesAfterMs = never;  // after its start; never: no answer at all
    bool connects = true;              // when it completes
};

// Attempts on a clock of its own. Each address is 10.0.0.N, N from 1, and
// behaves as behaviours[N - 1] says. Everything that happens goes into a
// trace: "<ms> start N", "<ms> close N", and the outcome.
class FakeAttempts final : public ConnectAttempts {
public:
    FakeAttempts(std::vector<Behaviour> behaviours, int64_t callerGoneAtMs = never)
        : behaviours_(std::move(behaviours)), callerGoneAt_(callerGoneAtMs) {}

    // The clock moves only inside wait(), so starts and closes take no time, and a refusal at once
    // shares its millisecond with the next start.
    uint64_t nowMs() override { return now_; }

    // The handle given out is the index into live_, not the address number. After a refusal at
    // once the two differ: in {refusedAtOnce, answersAfter(10)} address 2 gets handle 0.
    Start start(const tcpip::IpAddress& address, int* attempt) override {
        const int n = address.bytes[3];
        const Behaviour& b = behaviours_.at(size_t(n - 1));
        note("start " + std::to_string(n));
        // The other two results leave *attempt untouched and record nothing, so no close is
        // expected for them.
        if (b.start == Start::connected || b.start == Start::pending) {
            *attempt = int(live_.size());
            // Turns the delay into a moment on the clock. Without the test, a silent address
            // started at 250 would be due at 249.
            const int64_t done = b.completesAfterMs == never ? never : now_ + b.completesAfterMs;
            live_.push_back({n, done, b.connects, false});
        }
        return b.start;
    }

    // What happens before the end of the wait is reported; at its very end,
    // the wait has timed out.
    Wait wait(const int* attempts, int count, uint32_t timeoutMs, int* index) override {
        // A wait on nothing would still move the clock forward and hide the mistake in the trace,
        // so it is reported here.
        EXPECT_GT(count, 0) << "a wait with nothing pending";
        ++waits_;
        const uint64_t until = now_ + timeoutMs;
        int first = -1;
        for (int i = 0; i < count; ++i) {
            const Live& a = live_.at(size_t(attempts[i]));
            EXPECT_FALSE(a.closed) << "waited on a closed attempt";
            // Finds the earliest answer strictly before the end of the wait. On a tie the attempt
            // listed first is kept, because a later one must be strictly earlier to replace it.
            if (a.doneAt != never && uint64_t(a.doneAt) < until &&
                (first < 0 || a.doneAt < live_[size_t(attempts[first])].doneAt)) {
                first = i;
            }
        }
        // The comparison with <= lets the caller's going beat an answer that falls in the same
        // millisecond.
        const bool callerGoes =
            callerGoneAt_ != never && uint64_t(callerGoneAt_) < until &&
            (first < 0 || callerGoneAt_ <= live_[size_t(attempts[first])].doneAt);
        if (callerGoes) {
            now_ = uint64_t(callerGoneAt_);
            return Wait::stopped;
        }
        if (first < 0) {
            now_ = until;
            return Wait::timedOut;
        }
        Live& a = live_[size_t(attempts[first])];
        now_ = uint64_t(a.doneAt);
        a.doneAt = never;  // reported once
        *index = first;
        // *index is a position in the array passed to this wait, not a handle; the caller of
        // wait() has to look the handle up in that array.
        return Wait::done;
    }

    bool finish(int attempt) override { return live_.at(size_t(attempt)).connects; }

    // Marks the attempt but keeps its entry, so handles stay valid as indexes and a second close
    // can be noticed.
    void close(int attempt) override {
        Live& a = live_.at(size_t(attempt));
        EXPECT_FALSE(a.closed) << "closed twice: " << a.n;
        a.closed = true;
        note("close " + std::to_string(a.n));
    }

    // Appends the outcome to the notes gathered so far. The names are picked by the number of the
    // enum value, so their order must follow that of FirstConnect::Outcome. The winner's handle is
    // turned back into its address number.
    std::string trace(const FirstConnect& result) {
        static const char* const outcomes[] = {"connected", "failed", "noSocket", "timedOut",
                                               "stopped"};
        std::string text = trace_ + std::to_string(now_) + " " + outcomes[int(result.outcome)];
        if (result.outcome == FirstConnect::Outcome::connected) {
            text += " " + std::to_string(live_.at(size_t(result.socket)).n);
        }
        return text;
    }

    // Every attempt that had a socket is closed, except the winner.
    void expectOnlyWinnerOpen(const FirstConnect& result) const {
        // Comparing closed with !winner catches both mistakes: a loser left open and a winner
        // closed. With no winner, each entry must be closed.
        for (size_t i = 0; i < live_.size(); ++i) {
            const bool winner =
                result.outcome == FirstConnect::Outcome::connected && int(i) == result.socket;
            EXPECT_EQ(live_[i].closed, !winner) << "attempt to 10.0.0." << live_[i].n;
        }
    }

    int waits() const { return waits_; }

private:
    struct Live {
        int n;
        // A moment on the clock, unlike completesAfterMs, which counts from the start of the
        // attempt.
        int64_t doneAt;
        bool connects;
        bool closed;
    };
    void note(const std::string& what) { trace_ += std::to_string(now_) + " " + what + "; "; }

    std::vector<Behaviour> behaviours_;
    int64_t callerGoneAt_;
    std::vector<Live> live_;
    std::string trace_;
    uint64_t now_ = 0;
    int waits_ = 0;
};

// Builds the addresses in the order the attempts are expected to take. The last byte carries the
// number, counted from 1, by which FakeAttempts finds the behaviour; a count of 0 gives an empty
// list.
tcpip::AddressList tenNet(int count) {
    tcpip::AddressList list{};
    for (int i = 0; i < count; ++i) {
        tcpip::IpAddress& a = list.addresses[list.count++];
        a.family = tcpip::AddressFamily::ipv4;
        a.bytes[0] = 10;
        a.bytes[3] = static_cast<UCHAR>(i + 1);
    }
    return list;
}

using Start = ConnectAttempts::Start;
const Behaviour silent{Start::pending, never, false};
// Neither this nor noSocket opens anything to close, but they end differently: the connect reports
// noSocket when no address got a socket, and failed as soon as one of them was refused.
const Behaviour refusedAtOnce{Start::failed, never, false};
const Behaviour noSocket{Start::noSocket, never, false};
Behaviour answersAfter(int64_t ms) {
    return {Start::pending, ms, true};
}
Behaviour refusesAfter(int64_t ms) {
    return {Start::pending, ms, false};
}

// The expected text is the whole trace, compared exactly, so an extra start, a missing close or a
// time off by one millisecond fails the case. For a winner it must end in the address number,
// which is read back from it below.
struct Case {
    const char* what;
    std::vector<Behaviour> behaviours;
    int64_t callerGoneAtMs;
    std::string expected;
};

TEST(ConnectFirstOf, OrderStaggerWinnerAndBound) {
    const Behaviour connectedAtOnce{Start::connected, never, true};
    const std::vector<Behaviour> sixteenSilent(16, silent);
    // The starts are 250 ms apart, the last at 15 * 250 = 3750, so all sixteen are pending long
    // before the bound of 30000.
    std::string sixteenStarts;
    for (int i = 0; i < 16; ++i) {
        sixteenStarts += std::to_string(i * 250) + " start " + std::to_string(i + 1) + "; ";
    }
    std::string sixteenCloses;
    for (int i = 0; i < 16; ++i) sixteenCloses += "30000 close " + std::to_string(i + 1) + "; ";

    // Times add up from the start of each attempt. With {refusesAfter(5), refusedAtOnce,
    // refusesAfter(7)}, address 1 refuses at 5, addresses 2 and 3 both start at 5, and 3 refuses
    // at 5 + 7 = 12. Address 2 had no socket, so it has no close.
    const Case cases[] = {
        {"one address that answers", {answersAfter(40)}, never, "0 start 1; 40 connected 1"},
        {"an answer within the delay: the next never starts",
         {answersAfter(249), answersAfter(1)},
         never,
         "0 start 1; 249 connected 1"},
        {"the first is silent: the second starts beside it after 250 ms and wins",
         {silent, answersAfter(30)},
         never,
         "0 start 1; 250 start 2; 280 close 1; 280 connected 2"},
        {"the first answers late, while the second is pending: the first wins",
         {answersAfter(400), silent},
         never,
         "0 start 1; 250 start 2; 400 close 2; 400 connected 1"},
        {"the later of two pending answers first",
         {answersAfter(1000), answersAfter(50)},
         never,
         "0 start 1; 250 start 2; 300 close 1; 300 connected 2"},
        {"a refusal at once starts the next at once",
         {refusedAtOnce, answersAfter(10)},
         never,
         "0 start 1; 0 start 2; 10 connected 2"},
        {"a refusal after a while starts the next then, not at 250 ms",
         {refusesAfter(100), answersAfter(10)},
         never,
         "0 start 1; 100 close 1; 100 start 2; 110 connected 2"},
        {"a refusal frees the way while others are pending",
         {silent, refusesAfter(20), answersAfter(10)},
         never,
         "0 start 1; 250 start 2; 270 close 2; 270 start 3; 280 close 1; 280 connected 3"},
        {"connected at once",
         {silent, connectedAtOnce, silent},
         never,
         "0 start 1; 250 start 2; 250 close 1; 250 connected 2"},
        {"every address refuses",
         {refusesAfter(5), refusedAtOnce, refusesAfter(7)},
         never,
         "0 start 1; 5 close 1; 5 start 2; 5 start 3; 12 close 3; 12 failed"},
        {"no socket for any address",
         {noSocket, noSocket},
         never,
         "0 start 1; 0 start 2; 0 noSocket"},
        {"no socket for one, the other refuses",
         {noSocket, refusedAtOnce},
         never,
         "0 start 1; 0 start 2; 0 failed"},
        {"no socket for the first: the second starts at once",
         {noSocket, answersAfter(5)},
         never,
         "0 start 1; 0 start 2; 5 connected 2"},
        {"nobody answers: all started, all closed at 30 s from the first",
         {silent, silent, silent},
         never,
         "0 start 1; 250 start 2; 500 start 3; 30000 close 1; 30000 close 2; 30000 close 3; "
         "30000 timedOut"},
        {"an answer just inside the bound",
         {answersAfter(29999)},
         never,
         "0 start 1; 29999 connected 1"},
        {"an answer just at the bound is too late",
         {answersAfter(30000)},
         never,
         "0 start 1; 30000 close 1; 30000 timedOut"},
        {"sixteen silent addresses", sixteenSilent, never,
         sixteenStarts + sixteenCloses + "30000 timedOut"},
        {"the caller goes while the host keeps us waiting",
         {silent, silent},
         700,
         "0 start 1; 250 start 2; 700 close 1; 700 close 2; 700 stopped"},
        {"the caller goes before the second attempt would start",
         {silent, silent},
         100,
         "0 start 1; 100 close 1; 100 stopped"},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so that clock, handles and trace begin at zero.
        FakeAttempts attempts(c.behaviours, c.callerGoneAtMs);
        const FirstConnect result = connectFirstOf(tenNet(int(c.behaviours.size())), attempts);
        EXPECT_EQ(attempts.trace(result), c.expected) << c.what;
        attempts.expectOnlyWinnerOpen(result);
        if (result.outcome == FirstConnect::Outcome::connected) {
            // The text from the last space on, such as " 2", is the winner's number; std::stoi
            // skips the space. The index counts from 0, hence the + 1.
            EXPECT_EQ(result.addressIndex + 1, std::stoi(c.expected.substr(c.expected.rfind(' '))))
                << c.what;
        } else {
            EXPECT_EQ(result.socket, -1) << c.what;
            EXPECT_EQ(result.addressIndex, -1) << c.what;
        }
        // Waits are for whole stretches (until the next start, an answer or
        // the bound), not a busy loop of short ones.
        EXPECT_LE(attempts.waits(), 2 * int(c.behaviours.size()) + 2) << c.what;
    }
}

TEST(ConnectFirstOf, BoundIsTheOneGivenAndAnEmptyListFails) {
    // The third argument replaces the usual bound of 30000, and the starts at 0 and 250 stay as
    // they are.
    FakeAttempts slow({silent, silent});
    const FirstConnect result = connectFirstOf(tenNet(2), slow, 1000);
    EXPECT_EQ(slow.trace(result),
              "0 start 1; 250 start 2; 1000 close 1; 1000 close 2; 1000 timedOut");

    // With no address there is nothing to wait for: the outcome is noSocket at time 0, and a call
    // to wait() would fail the check on its count.
    FakeAttempts none({});
    EXPECT_EQ(none.trace(connectFirstOf(tenNet(0), none)), "0 noSocket");
}

}  // namespace

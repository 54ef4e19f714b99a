// The timer's priority request: what it asks the system for and what it makes
// of the answers, over a scripted system; then once against the real one.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace {

// The system's part: what each call answers.
struct ScriptedSystem {
    int realTime = 0;  // the thread's real-time priority; 0 when ordinary
    int realTimeError = 0;
    int roundRobinError = 0;
    unsigned long niceLimit = 0;
    int nice = 0;
    int setNiceError = 0;
};

const ScriptedSystem* scripted = nullptr;
std::vector<std::string> callsMade;  // in order

const PriorityCalls scriptedCalls = {
    [](int* priority) {
        callsMade.push_back("realTimePriority");
        *priority = scripted->realTime;
        return scripted->realTimeError;
    },
    [](int priority) {
        callsMade.push_back("setRoundRobin " + std::to_string(priority));
        return scripted->roundRobinError;
    },
    [](unsigned long* limit) {
        callsMade.push_back("niceLimit");
        *limit = scripted->niceLimit;
        return 0;
    },
    [](int* nice) {
        callsMade.push_back("getNice");
        *nice = scripted->nice;
        return 0;
    },
    [](int nice) {
        callsMade.push_back("setNice " + std::to_string(nice));
        return scripted->setNiceError;
    },
};

struct PriorityCase {
    const char* name;
    ScriptedSystem system;
    ThreadPriority expected;
    std::vector<std::string> calls;
};

void PrintTo(const PriorityCase& row, std::ostream* out) {
    *out << row.name;
}

const std::vector<std::string> refusedRealTime = {"realTimePriority", "setRoundRobin 1",
                                                  "niceLimit", "getNice"};

std::vector<std::string> then(std::vector<std::string> calls, const std::string& last) {
    calls.push_back(last);
    return calls;
}

const PriorityCase priorityCases[] = {
    // Root, CAP_SYS_NICE or `ulimit -r 1`.
    {"RealTimePermitted", {}, {0, true, 1, true}, {"realTimePriority", "setRoundRobin 1"}},
    // `ulimit -e 21`: nice down to -1.
    {"NiceOnlyPermitted",
     {.roundRobinError = EPERM, .niceLimit = 21},
     {0, false, -1, true},
     then(refusedRealTime, "setNice -1")},
    {"NiceWithoutLimit",
     {.roundRobinError = EPERM, .niceLimit = 40},
     {0, false, -20, true},
     then(refusedRealTime, "setNice -20")},
    // An ordinary account with default limits: granted at the current
    // priority, without asking for a nice value it can't have.
    {"NeitherPermitted", {.roundRobinError = EPERM}, {0, false, 0, false}, refusedRealTime},
    {"NiceLimitAllowsOnlyTheCurrentValue",
     {.roundRobinError = EPERM, .niceLimit = 20},
     {0, false, 0, false},
     refusedRealTime},
    {"AlreadyNicerThanTheLimitAllows",
     {.roundRobinError = EPERM, .niceLimit = 21, .nice = -5},
     {0, false, -5, false},
     refusedRealTime},
    // A door started real-time (under chrt, say) is not lowered to 1.
    {"AlreadyRealTime", {.realTime = 50}, {0, true, 50, false}, {"realTimePriority"}},
    // The limit allows it but something else (a security module) refuses.
    {"NiceRefusedDespiteTheLimit",
     {.roundRobinError = EPERM, .niceLimit = 25, .setNiceError = EACCES},
     {0, false, 0, false},
     then(refusedRealTime, "setNice -5")},
    // Refusals that are not about permission are errors, and nothing more is
    // tried after them.
    {"SchedulerError",
     {.roundRobinError = EINVAL},
     {EINVAL, false, 0, false},
     {"realTimePriority", "setRoundRobin 1"}},
    {"PolicyUnreadable", {.realTimeError = ESRCH}, {ESRCH, false, 0, false}, {"realTimePriority"}},
    {"NiceError",
     {.roundRobinError = EPERM, .niceLimit = 21, .setNiceError = ESRCH},
     {ESRCH, false, 0, false},
     then(refusedRealTime, "setNice -1")},
};

class PriorityMappingTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(PriorityMappingTest, AsksForTheMostAllowedAndCountsPermissionAsGranted) {
    const PriorityCase& row = GetParam();
    scripted = &row.system;
    callsMade.clear();
    const ThreadPriority got = raiseThreadPriority(scriptedCalls);
    scripted = nullptr;
    EXPECT_EQ(got.error, row.expected.error);
    EXPECT_EQ(got.realTime, row.expected.realTime);
    EXPECT_EQ(got.level, row.expected.level);
    EXPECT_EQ(got.raised, row.expected.raised);
    EXPECT_EQ(callsMade, row.calls);
}

INSTANTIATE_TEST_SUITE_P(Systems, PriorityMappingTest, ::testing::ValuesIn(priorityCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The system's calls read and set what the kernel says, per thread. Raising
// a nice value needs no right, so this runs under any account.
TEST(ThreadPriority, SystemCallsActOnTheCallingThread) {
    const PriorityCalls& calls = systemPriorityCalls();
    rlimit niceLimit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &niceLimit), 0);
    int realTime = -1;
    int before = 100;
    int after = 100;
    int kernelSays = 100;
    int mainThreadNice = 100;
    unsigned long limit = 12345;
    int setRc = -1;
    std::thread worker([&] {
        EXPECT_EQ(calls.realTimePriority(&realTime), 0);
        EXPECT_EQ(calls.niceLimit(&limit), 0);
        EXPECT_EQ(calls.getNice(&before), 0);
        setRc = calls.setNice(before < 19 ? before + 1 : 19);
        EXPECT_EQ(calls.getNice(&after), 0);
        kernelSays = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    worker.join();
    mainThreadNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    EXPECT_EQ(realTime, 0);
    EXPECT_EQ(limit, niceLimit.rlim_cur == RLIM_INFINITY ? 40ul : niceLimit.rlim_cur);
    ASSERT_EQ(setRc, 0);
    EXPECT_EQ(after, before < 19 ? before + 1 : 19);
    EXPECT_EQ(kernelSays, after);
    // Only that thread changed.
    EXPECT_EQ(mainThreadNice, before);
}

// The real calls: whatever this test may have, the request is granted and the
// thread has what the answer says. A thread of its own, so the test's threads
// keep their priority.
TEST(ThreadPriority, RealSystemGivesTheThreadWhatItReports) {
    ThreadPriority got;
    int policy = -1;
    sched_param param{};
    int nice = 0;
    std::thread timer([&] {
        got = raiseThreadPriority();
        pthread_getschedparam(pthread_self(), &policy, &param);
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    timer.join();
    ASSERT_EQ(got.error, 0);
    if (got.realTime) {
        EXPECT_TRUE(policy == SCHED_RR || policy == SCHED_FIFO) << policy;
        EXPECT_EQ(param.sched_priority, got.level);
    } else {
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(nice, got.level);
    }
}

}  // namespace

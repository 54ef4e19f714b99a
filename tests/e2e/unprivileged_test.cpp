// The door as a BBS runs it: under an ordinary account ("nobody") without
// root's rights, with the resource limits a sysop may grant. The priority of
// the timer, log files and a serial device the account may not open. The
// tests start the door as root and drop to the account in the child; where
// they can't (not root, no such account), they are skipped and say why, or
// fail when the environment variable VARNEL_TEST_REQUIRE_UNPRIVILEGED is set
// (as in CI). The rows that grant limits are skipped where the test itself
// may not raise them (no CAP_SYS_RESOURCE, hard limits at 0).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "door.h"

namespace e2e {
namespace {

using namespace std::string_literals;

// The first directory on the way to path, or path itself, that other users
// can't pass through or run; empty when there is none.
std::string closedToOthers(const std::string& path) {
    std::filesystem::path walked;
    for (const auto& part : std::filesystem::absolute(path)) {
        walked /= part;
        struct stat info {};
        if (stat(walked.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            return walked.string();
        }
    }
    return {};
}

// A test that runs the door under the ordinary account, which SetUp finds.
template <typename Base>
class AsOrdinaryUser : public Base {
protected:
    void SetUp() override {
        std::string whyNot;
        const std::optional<Account> found = unprivilegedAccount(&whyNot);
        if (!found) {
            if (std::getenv("VARNEL_TEST_REQUIRE_UNPRIVILEGED") != nullptr) {
                FAIL() << "can't run the door as an ordinary user: " << whyNot;
            }
            GTEST_SKIP() << "not run as an ordinary user: " << whyNot;
        }
        account = *found;
        // A directory the account may write in.
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        doorBinary = reachable(varnelPath, "varnel");
        fastclockBinary = reachable(fastclockPath, "varnel_fastclock");
    }

    // The binary, or a copy the account can reach when the build directory
    // is closed to other users (a checkout in root's home).
    std::string reachable(const std::string& binary, const std::string& name) {
        if (closedToOthers(binary).empty()) return binary;
        std::filesystem::copy_file(binary, dir.file(name));
        return dir.file(name);
    }

    ProcessOptions asAccount() const {
        ProcessOptions options;
        options.runAs = account;
        // An ordinary account's default limits, whatever the test's own are.
        options.realtimeLimit = 0;
        options.niceLimit = 0;
        return options;
    }

    uid_t ownerOf(const std::string& name) const {
        struct stat info {};
        return stat(dir.file(name).c_str(), &info) == 0 ? info.st_uid : 0;
    }

    Account account;
    TempDir dir;
    std::string doorBinary;
    std::string fastclockBinary;  // the door with a faster clock
};

// How the kernel schedules one thread, from /proc/<pid>/task/<tid>/stat.
struct Scheduling {
    int policy = -1;
    int nice = 0;
    int realTime = 0;  // real-time priority; 0 for ordinary threads
};

std::vector<Scheduling> threadsOf(pid_t pid) {
    std::vector<Scheduling> threads;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name in parentheses may hold blanks; the fields that
        // follow it are numbered from 3.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> field(3);  // fields 0..2 stand in for pid and name
        for (std::string word; fields >> word;) field.push_back(word);
        if (field.size() <= 41) continue;
        threads.push_back({std::stoi(field[41]), std::stoi(field[19]), std::stoi(field[40])});
    }
    return threads;
}

const std::string fiveToGo = "5 minutes to go.\r\n";

struct LimitCase {
    const char* name;
    bool asRoot;         // run as the test's own root, for comparison
    long realtimeLimit;  // ulimit -r
    long niceLimit;      // ulimit -e
    bool realTime;       // what the timer thread gets: real-time priority 1,
    int nice;            // else this nice value (ownNice: the test's own)
};

void PrintTo(const LimitCase& row, std::ostream* out) {
    *out << row.name;
}

constexpr int ownNice = 100;

const LimitCase limitCases[] = {
    // An ordinary account as it comes: nothing to raise, nothing to say.
    {"DefaultLimits", false, 0, 0, false, ownNice},
    {"RealTimeAllowed", false, 1, 0, true, ownNice},
    {"NiceAllowed", false, 0, 21, false, -1},
    // Root gets real-time priority as long as it has CAP_SYS_NICE.
    {"Root", true, 0, 0, true, ownNice},
};

class OrdinaryTimeLimit : public AsOrdinaryUser<::testing::TestWithParam<LimitCase>> {};

// A whole call with a time limit of six minutes, run sixty times faster: the
// warning a minute in, the end five minutes later, exit code 0, and no word
// about priority to the caller. The debug file says which priority the timer
// thread got, and the kernel agrees.
TEST_P(OrdinaryTimeLimit, WarnsAndEndsOnTimeWithWhatPriorityItMayHave) {
    const LimitCase& row = GetParam();
    if (const std::string why = limitsUnavailable(row.realtimeLimit, row.niceLimit); !why.empty()) {
        GTEST_SKIP() << why;
    }
    errno = 0;
    const int testNice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const bool realTime = row.realTime && (!row.asRoot || hasCapability(CAP_SYS_NICE));
    const int expectedNice = row.nice == ownNice ? testNice : row.nice;
    if (!realTime && expectedNice > testNice) GTEST_SKIP() << "the test runs at a nice below -1";
    const bool raisedNice = !realTime && expectedNice != testNice;

    ScriptedTelnetHost host;
    ProcessOptions options = asAccount();
    if (row.asRoot) options.runAs.reset();
    options.realtimeLimit = row.realtimeLimit;
    options.niceLimit = row.niceLimit;
    options.env = {"VARNEL_TEST_SLEEP_DIVISOR=60"};
    const Deadline started = Clock::now();
    auto door = startDoor({"A=" + host.hostSpec(), "T=6", "D=" + dir.file("debug.log"),
                           "L=" + dir.file("capture.log")},
                          options, fastclockBinary);

    // Five (fast) seconds remain after the warning: time to look at the threads.
    ASSERT_TRUE(door->readUntil(fiveToGo, within(longWait))) << printable(door->stdoutText());
    const std::vector<Scheduling> threads = threadsOf(door->pid());
    int raised = 0;
    for (const Scheduling& thread : threads) {
        if (realTime && thread.policy == SCHED_RR && thread.realTime == 1) {
            ++raised;
        } else if (raisedNice && thread.policy == SCHED_OTHER && thread.nice == expectedNice) {
            ++raised;
        } else {
            EXPECT_EQ(thread.policy, SCHED_OTHER);
            EXPECT_EQ(thread.nice, testNice);
        }
    }
    // The timer and no other thread.
    EXPECT_GE(threads.size(), 2u);
    EXPECT_EQ(raised, realTime || raisedNice ? 1 : 0);

    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_GE(elapsed.count(), 6000);
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));

    const std::string screen = door->stdoutText();
    const ScreenParts parts = splitStatistics(screen);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parts.relay, match, connectLine(host.port())))
        << printable(screen);
    EXPECT_EQ(printable(parts.relay), printable(banner + match.str(0) + fiveToGo + timeExceeded));
    EXPECT_EQ(printable(dir.read("capture.log")), printable(screen + closedNormally));
    const std::string priority =
        realTime ? "Timer priority: real-time 1.\r\n"
                 : "Timer priority: nice " + std::to_string(expectedNice) + ".\r\n";
    EXPECT_EQ(printable(dir.read("debug.log")),
              printable(priority + fiveToGo + timeExceeded + parts.statistics + closedNormally));
    // The account made them.
    const uid_t owner = row.asRoot ? geteuid() : account.uid;
    EXPECT_EQ(ownerOf("capture.log"), owner);
    EXPECT_EQ(ownerOf("debug.log"), owner);
}

INSTANTIATE_TEST_SUITE_P(Limits, OrdinaryTimeLimit, ::testing::ValuesIn(limitCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A log the account may not open: the open failure, the usage text and exit
// code 1, before any host is called; root's file stays as it was.
struct LogCase {
    const char* name;
    const char* key;
    const char* kind;
    const char* file;  // in the test's directory; "+" in front appends
};

void PrintTo(const LogCase& row, std::ostream* out) {
    *out << row.name;
}

const LogCase logCases[] = {
    {"CaptureLogInRootsDirectory", "L=", "log", "private/capture.log"},
    {"RawLogInRootsDirectory", "LR=", "raw log", "private/raw.log"},
    {"DebugFileInRootsDirectory", "D=", "debug", "private/debug.log"},
    {"AppendToRootsCaptureLog", "L=", "log", "+roots.log"},
    {"ReplaceRootsDebugFile", "D=", "debug", "roots.log"},
};

class OrdinaryLogFile : public AsOrdinaryUser<::testing::TestWithParam<LogCase>> {};

TEST_P(OrdinaryLogFile, CantBeOpenedEndsTheStartWithTheUsage) {
    const LogCase& row = GetParam();
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0755), 0);
    const std::string rootsText = "root's own lines\r\n";
    dir.write("roots.log", rootsText);
    ASSERT_EQ(chmod(dir.file("roots.log").c_str(), 0644), 0);
    const bool append = row.file[0] == '+';
    const std::string name = dir.file(append ? row.file + 1 : row.file);

    // Nobody listens there: the door must end before it calls a host.
    ClosedPort nowhere;
    auto door = startDoor({"A=127.0.0.1+" + std::to_string(nowhere.port()),
                           std::string(row.key) + (append ? "+" : "") + name},
                          asAccount(), doorBinary);
    ASSERT_EQ(door->waitExit(within(longWait)), 1) << printable(door->stdoutText());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_EQ(printable(door->stdoutText()),
              printable("Can't open " + std::string(row.kind) + " file \"" + name + "\"\r\n" +
                        usageText + banner + banner));
    EXPECT_EQ(dir.read("roots.log"), rootsText);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("private")));
}

INSTANTIATE_TEST_SUITE_P(Logs, OrdinaryLogFile, ::testing::ValuesIn(logCases),
                         [](const auto& row) { return std::string(row.param.name); });

using OrdinaryComPort = AsOrdinaryUser<::testing::Test>;

// C= names a device the account may not open (a terminal that root owns,
// as the system's serial ports belong to root and a group): the door says so
// and ends with 1 before it calls a host.
TEST_F(OrdinaryComPort, DeviceTheAccountCantOpenIsRefused) {
    Pty line;
    ClosedPort nowhere;
    ProcessOptions options = asAccount();
    options.env = {"VARNEL_COM1=" + line.slaveName()};
    auto door =
        startDoor({"A=127.0.0.1+" + std::to_string(nowhere.port()), "C=1"}, options, doorBinary);
    ASSERT_EQ(door->waitExit(within(longWait)), 1) << printable(door->stdoutText());
    ASSERT_TRUE(door->out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(*door);
    EXPECT_EQ(printable(door->stdoutText()), printable("Can't open serial port.\r\n" + banner));
    EXPECT_EQ(line.output().text(), "");
}

// The same device given to the account (as a sysop adds the door's user to
// the port's group): the caller reaches the host both ways.
TEST_F(OrdinaryComPort, DeviceTheAccountOwnsCarriesTheCall) {
    Pty line;
    ASSERT_EQ(fchown(line.slave(), account.uid, account.gid), 0);
    ScriptedTelnetHost host({hostSends("welcome\r\n"), hostExpects("hello"), hostCloses()});
    ProcessOptions options = asAccount();
    options.env = {"VARNEL_COM1=" + line.slaveName()};
    auto door = startDoor({"A=" + host.hostSpec(), "C=1"}, options, doorBinary);
    ASSERT_TRUE(line.output().waitFor("welcome\r\n", within(longWait)))
        << printable(door->stdoutText());
    line.type("hello");
    ASSERT_TRUE(host.waitScriptDone(within(longWait))) << host.failure();
    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    expectNoSanitizerReport(*door);
}

using OrdinaryRlogin = AsOrdinaryUser<::testing::Test>;

// An account that may not bind a reserved port connects to an rlogin host
// from an ordinary one (door servers don't check), and the handshake goes.
TEST_F(OrdinaryRlogin, OrdinarySourcePort) {
    Pty line;
    ASSERT_EQ(fchown(line.slave(), account.uid, account.gid), 0);
    ScriptedTelnetHost host({hostExpects("\0bbs\0guest\0ansi-bbs/38400\0"s),
                             hostSends("\0welcome\r\n"s), hostCloses()});
    ProcessOptions options = asAccount();
    options.env = {"VARNEL_COM1=" + line.slaveName()};
    auto door =
        startDoor({"A=rlogin:guest@" + host.hostSpec(), "RC=bbs", "C=1"}, options, doorBinary);
    ASSERT_TRUE(line.output().waitFor("welcome\r\n", within(longWait)))
        << printable(door->stdoutText());
    ASSERT_EQ(door->waitExit(within(longWait)), 0) << printable(door->stdoutText());
    expectNoSanitizerReport(*door);
    EXPECT_EQ(host.failure(), "");
    EXPECT_GE(host.peerPort(), 1024);
    // The sysop learns why a server that checks would refuse, and the cure.
    for (const char* piece : {"varnel: host \"rlogin:guest@", "may not bind a port below 1024",
                              "setcap cap_net_bind_service+ep", "ip_unprivileged_port_start"}) {
        EXPECT_NE(door->stderrText().find(piece), std::string::npos)
            << piece << "\n"
            << printable(door->stderrText());
    }
}

}  // namespace
}  // namespace e2e

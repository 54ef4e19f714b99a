// Log files, their closing lines, the statistics line and the exit handler
// that writes them at the end of a run.
#include "supervise/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/options.h"
#include "core/exit_handler.h"
#include "core/relay.h"
#include "line/caller_output.h"
#include "net/telnet.h"
#include "platform/os2.h"
#include "support/unit_support.h"

namespace {

using varneltest::closeLookupSemaphores;

DATETIME date(unsigned day, unsigned month, unsigned year) {
    DATETIME d{};
    d.day = static_cast<UCHAR>(day);
    d.month = static_cast<UCHAR>(month);
    d.year = static_cast<USHORT>(year);
    return d;
}

TEST(DayDiff, CountsWholeDaysAcrossMonthsAndYears) {
    struct Row {
        DATETIME later, earlier;
        int days;
    };
    const Row rows[] = {
        {date(1, 3, 1997), date(28, 2, 1997), 1},
        {date(1, 3, 1996), date(28, 2, 1996), 2},  // leap year
        {date(1, 3, 2000), date(28, 2, 2000), 2},  // divisible by 400: leap
        {date(1, 3, 1900), date(28, 2, 1900), 1},  // divisible by 100: not leap
        {date(1, 4, 1997), date(31, 3, 1997), 1},
        {date(5, 1, 1996), date(20, 12, 1995), 16},
        {date(10, 1, 1997), date(20, 12, 1995), 365},
        {date(20, 12, 1996), date(20, 12, 1995), 365},  // a year on: capped
        {date(19, 12, 1996), date(20, 1, 1996), 334},
        {date(7, 7, 1997), date(7, 7, 1997), 0},
        // The clock went back across a new year: not counted forward.
        {date(20, 12, 1999), date(10, 1, 2000), -21},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(dayDiff(row.later, row.earlier), row.days)
            << int(row.later.day) << "." << int(row.later.month) << "." << row.later.year << " - "
            << int(row.earlier.day) << "." << int(row.earlier.month) << "." << row.earlier.year;
    }
}

TEST(StatsLine, FormatsCountsRatesAndTime) {
    struct Row {
        uint32_t toCaller, fromCaller;
        int32_t seconds;
        const char* line;
    };
    const Row rows[] = {
        {12345, 678, 3725, "TD=12345, TCPS=3.31, RD=678, RCPS=0.18, Time=1H:2M:5S\r\n"},
        {0, 5, 10, "TD=0, TCPS=0.00, RD=5, RCPS=0.50, Time=0M:10S\r\n"},
        {5, 100, 100, "TD=5, TCPS=0.05, RD=100, RCPS=1.00, Time=1M:40S\r\n"},
        {100, 0, 3, "TD=100, TCPS=33.33, RD=0, RCPS=0.00, Time=0M:3S\r\n"},
        {0, 0, 59, "TD=0, TCPS=0.00, RD=0, RCPS=0.00, Time=0M:59S\r\n"},
        {0, 0, 86400, "TD=0, TCPS=0.00, RD=0, RCPS=0.00, Time=1D:0H:0M:0S\r\n"},
        {0, 0, 90061, "TD=0, TCPS=0.00, RD=0, RCPS=0.00, Time=1D:1H:1M:1S\r\n"},
        // The rate's product needs 64 bits.
        {4294967295u, 4294967295u, 1,
         "TD=4294967295, TCPS=4294967295.00, RD=4294967295, RCPS=4294967295.00, Time=0M:1S\r\n"},
    };
    for (const Row& row : rows) {
        std::vector<char> buffer(statsBufferSize + 16, '#');
        const int n = formatStatsLine(buffer.data(), row.toCaller, row.fromCaller, row.seconds);
        EXPECT_EQ(std::string(buffer.data()), row.line);
        EXPECT_EQ(n, static_cast<int>(std::strlen(row.line)));
        EXPECT_LE(n + 1, 94);
    }
}

TEST(StatsLine, LongestLineFitsTheBuffer) {
    // The longest possible run and counts: 365 days, 23:59:59.
    const int32_t seconds = 365 * 86400 + 86399;
    std::vector<char> buffer(statsBufferSize + 16, '#');
    const int n = formatStatsLine(buffer.data(), 4294967295u, 4294967295u, seconds);
    EXPECT_LE(n + 1, 94);
    EXPECT_EQ(buffer[n], '\0');
    for (size_t i = n + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
    EXPECT_NE(std::string(buffer.data()).find("Time=365D:23H:59M:59S\r\n"), std::string::npos);
}

TEST(StatsLine, NoLineUnderOneSecond) {
    char buffer[statsBufferSize];
    EXPECT_EQ(formatStatsLine(buffer, 10, 10, 0), 0);
    EXPECT_EQ(formatStatsLine(buffer, 10, 10, -5), 0);
}

TEST(ClosingLine, NamesTheErrorAndTheThread) {
    struct Row {
        uint8_t exitCode, thread;
        const char* line;
    };
    const Row rows[] = {
        {0, 0, "Log file closed normally.\r\n"},
        {1, 2, "Log file closed normally.\r\n"},
        {2, 4, "Log file closed normally.\r\n"},
        {3, 0, "Socket error in thread main log file closed.\r\n"},
        {4, 2, "Serial error in thread comm log file closed.\r\n"},
        {5, 4, "Display error in thread NA log file closed.\r\n"},
        {6, 1, "Keyboard error in thread keyboard log file closed.\r\n"},
        {254, 0, "Unknown error in thread main log file closed.\r\n"},
        {255, 3, "Unknown error in thread timer log file closed.\r\n"},
        {7, 200, "Unknown error in thread NA log file closed.\r\n"},
    };
    for (const Row& row : rows) {
        char buffer[64];
        const int n = formatClosingLine(buffer, row.exitCode, row.thread);
        EXPECT_EQ(std::string(buffer, n), row.line);
        EXPECT_EQ(buffer[n], '\0');
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool isOpenDescriptor(HFILE h) {
    return fcntl(static_cast<int>(h), F_GETFD) != -1;
}

// A set-up relay whose caller output goes only to a pipe standing in for the
// capture log, so what is said can be read back; a fresh temp directory.
class LogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-logs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        closeLookupSemaphores();
        ASSERT_EQ(setUp(relay), 0);
        relay.displayOn = 0;
        ASSERT_EQ(pipe2(said, O_NONBLOCK), 0);
        relay.outHandles[1] = static_cast<HFILE>(said[1]);
    }
    void TearDown() override {
        for (std::atomic<HFILE>* h : {&relay.outHandles[0], &relay.outHandles[1],
                                      &relay.debugHandle, &relay.rawLogHandle, &relay.portHandle}) {
            *h = 0;
        }
        relay.running = 0;
        close(said[0]);
        if (said[1] >= 0) close(said[1]);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string saidText() {
        char buffer[512];
        const ssize_t n = read(said[0], buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, n) : std::string();
    }
    int openLogFrom(const std::string& word, std::atomic<HFILE>& handle, const char* kind) {
        words = {"varnel", word};
        argv = {words[0].data(), words[1].data(), nullptr};
        sources = OptionSources{};
        sources.argCount = 2;
        sources.args = argv.data();
        sources.envCount = 1;
        const size_t keyEnd = word.find('=');
        return openLog(word.substr(0, keyEnd + 1).c_str(), handle, kind, relay, sources);
    }

    std::string dir;
    int said[2] = {-1, -1};
    std::vector<std::string> words;
    std::vector<char*> argv;
    OptionSources sources;
};

TEST_F(LogsTest, ReplaceStartsEmptyAndAppendKeepsTheOldContent) {
    const std::string path = dir + "/cap.txt";
    for (const char* prefix : {"", "+"}) {
        writeFile(path, "old run\r\n");
        std::atomic<HFILE> handle{0};
        ASSERT_EQ(openLogFrom(std::string("L=") + prefix + path, handle, "log"), 0);
        ASSERT_NE(handle, 0u);
        ULONG written = 0;
        DosWrite(handle, "new\r\n", 5, &written);
        DosClose(handle);
        EXPECT_EQ(readFile(path), std::string(*prefix ? "old run\r\n" : "") + "new\r\n")
            << "prefix '" << prefix << "'";
        EXPECT_EQ(sources.argUsed[1], 1);
    }
}

TEST_F(LogsTest, AppendCreatesAMissingFile) {
    const std::string path = dir + "/new.txt";
    std::atomic<HFILE> handle{0};
    ASSERT_EQ(openLogFrom("D=+" + path, handle, "debug"), 0);
    ASSERT_NE(handle, 0u);
    DosClose(handle);
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
}

TEST_F(LogsTest, EmptyNameOpensNothing) {
    for (const char* word : {"L=", "L=+"}) {
        std::atomic<HFILE> handle{0};
        EXPECT_EQ(openLogFrom(word, handle, "log"), 0) << word;
        EXPECT_EQ(handle, 0u) << word;
        EXPECT_EQ(sources.argUsed[1], 1) << word;
    }
    EXPECT_EQ(saidText(), "");
}

TEST_F(LogsTest, FailedOpenTellsTheCallerWhichFile) {
    const std::string path = dir + "/no/such/dir/trace.txt";
    std::atomic<HFILE> handle{0};
    EXPECT_EQ(openLogFrom("D=" + path, handle, "debug"), 1);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(saidText(), "Can't open debug file \"" + path + "\"\r\n");
}

// A log file is one writer's alone: while it is open, a second open of it
// as a log (under another option of this door, or by another door) is
// refused, and the first holder's contents stay as they were, whether the
// second open would append or replace.
TEST_F(LogsTest, ALogFileHeldOpenIsRefusedToASecondOpen) {
    const std::string path = dir + "/shared.log";
    writeFile(path, "old run\r\n");
    std::atomic<HFILE> first{0};
    ASSERT_EQ(openLogFrom("L=+" + path, first, "log"), 0);
    ULONG written = 0;
    ASSERT_EQ(DosWrite(first, "first\r\n", 7, &written), NO_ERROR);

    for (const char* prefix : {"+", ""}) {
        std::atomic<HFILE> second{0};
        EXPECT_EQ(openLogFrom(std::string("D=") + prefix + path, second, "debug"), 1) << prefix;
        EXPECT_EQ(second, 0u);
        EXPECT_EQ(saidText(), "Can't open debug file \"" + path + "\"\r\n");
        EXPECT_EQ(readFile(path), "old run\r\nfirst\r\n") << "prefix '" << prefix << "'";
    }
    // Another process sees the lock too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HFILE other = 0;
        ULONG action = 0;
        const APIRET rc =
            DosOpen(path.c_str(), &other, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY, nullptr);
        _exit(rc == ERROR_SHARING_VIOLATION ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once closed, the file is free again.
    DosClose(first);
    std::atomic<HFILE> again{0};
    EXPECT_EQ(openLogFrom("L=+" + path, again, "log"), 0);
    EXPECT_NE(again, 0u);
    DosClose(again);
}

// Devices are not locked: /dev/null may be every door's log at once.
TEST_F(LogsTest, ADeviceServesAsLogForMany) {
    std::atomic<HFILE> first{0};
    std::atomic<HFILE> second{0};
    ASSERT_EQ(openLogFrom("L=/dev/null", first, "log"), 0);
    EXPECT_EQ(openLogFrom("D=/dev/null", second, "debug"), 0);
    EXPECT_NE(second, 0u);
    DosClose(first);
    DosClose(second);
}

// Writes go to the end of the file even when something else appended to it
// after the door opened it: nothing the other writer put there is overwritten.
TEST_F(LogsTest, WritesAppendAfterWhatOthersAppended) {
    const std::string path = dir + "/cap.txt";
    for (const char* prefix : {"", "+"}) {
        writeFile(path, "old\r\n");
        std::atomic<HFILE> handle{0};
        ASSERT_EQ(openLogFrom(std::string("L=") + prefix + path, handle, "log"), 0);
        ULONG written = 0;
        ASSERT_EQ(DosWrite(handle, "door 1\r\n", 8, &written), NO_ERROR);
        std::ofstream(path, std::ios::binary | std::ios::app) << "script\r\n";
        ASSERT_EQ(DosWrite(handle, "door 2\r\n", 8, &written), NO_ERROR);
        DosClose(handle);
        EXPECT_EQ(readFile(path),
                  std::string(*prefix ? "old\r\n" : "") + "door 1\r\nscript\r\ndoor 2\r\n")
            << "prefix '" << prefix << "'";
    }
}

TEST_F(LogsTest, CloseLogsWritesTheClosingLineOnceToEachFile) {
    const std::string names[] = {dir + "/cap", dir + "/debug", dir + "/raw"};
    std::atomic<HFILE>* handles[] = {&relay.outHandles[1], &relay.debugHandle, &relay.rawLogHandle};
    HFILE opened[3];
    for (int i = 0; i < 3; ++i) {
        opened[i] = static_cast<HFILE>(open(names[i].c_str(), O_WRONLY | O_CREAT, 0600));
        *handles[i] = opened[i];
    }
    relay.portHandle = 7;
    relay.outHandles[0] = 7;
    relay.exitCode = exitKeyboard;
    relay.endingThread = threadKeyboard;

    EXPECT_EQ(closeLogs(relay), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readFile(names[i]), "Keyboard error in thread keyboard log file closed.\r\n");
        EXPECT_EQ(*handles[i], 0u);
        EXPECT_FALSE(isOpenDescriptor(opened[i]));
    }
    EXPECT_EQ(relay.portHandle, 0u);
    EXPECT_EQ(relay.outHandles[0], 0u);
    // A second call finds nothing left to close.
    EXPECT_EQ(closeLogs(relay), 0);
    EXPECT_EQ(readFile(names[0]), "Keyboard error in thread keyboard log file closed.\r\n");
}

TEST_F(LogsTest, FormatStatsMeasuresFromTheStartTime) {
    // Start an hour, two minutes and five seconds ago, in local time as the
    // platform clock gives it.
    const time_t start = time(nullptr) - 3725;
    struct tm local {};
    localtime_r(&start, &local);
    relay.startTime = DATETIME{};
    relay.startTime.hours = static_cast<UCHAR>(local.tm_hour);
    relay.startTime.minutes = static_cast<UCHAR>(local.tm_min);
    relay.startTime.seconds = static_cast<UCHAR>(local.tm_sec);
    relay.startTime.day = static_cast<UCHAR>(local.tm_mday);
    relay.startTime.month = static_cast<UCHAR>(local.tm_mon + 1);
    relay.startTime.year = static_cast<USHORT>(local.tm_year + 1900);
    relay.bytesToCaller = 12345;
    relay.bytesFromCaller = 678;

    char buffer[statsBufferSize];
    const int n = relay.formatStats(buffer);
    const std::string line(buffer, n > 0 ? n : 0);
    // The clock may tick once between the two readings.
    EXPECT_TRUE(line == "TD=12345, TCPS=3.31, RD=678, RCPS=0.18, Time=1H:2M:5S\r\n" ||
                line == "TD=12345, TCPS=3.31, RD=678, RCPS=0.18, Time=1H:2M:6S\r\n")
        << line;

    // A start in the future (or this very second) gives no line.
    relay.startTime.year = static_cast<USHORT>(relay.startTime.year + 1);
    EXPECT_EQ(relay.formatStats(buffer), 0);
}

// The exit handler, run directly: a run of an hour with a capture log and a
// debug file, ended by the given codes.
class ExitHandlerTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        if (HasFatalFailure()) return;
        DosGetDateTime(&relay.startTime);
        relay.startTime.year = static_cast<USHORT>(relay.startTime.year - 2);  // long ago
        relay.bytesToCaller = 100;
        relay.bytesFromCaller = 10;
        debugPath = dir + "/debug.txt";
        relay.debugHandle = static_cast<HFILE>(open(debugPath.c_str(), O_WRONLY | O_CREAT, 0600));
        // The capture log is the pipe, so its descriptor is closed by the handler.
        capture = said[1];
        said[1] = -1;
    }
    std::string captured() {
        std::string all;
        for (std::string piece; !(piece = saidText()).empty();) all += piece;
        return all;
    }
    std::string debugPath;
    int capture = -1;
};

TEST_F(ExitHandlerTest, StatisticsLineBeforeTheClosingLines) {
    relay.running = 0;
    relay.exitCode = exitCarrierLost;
    relay.endingThread = threadComm;
    exitHandler(TC_EXIT);

    const std::string stats = "TD=100, TCPS=0.00, RD=10, RCPS=0.00, Time=365D:";
    const std::string got = captured();
    EXPECT_EQ(got.rfind("\r\n" + stats, 0), 0u) << got;
    EXPECT_NE(got.find("S\r\nLog file closed normally.\r\n"), std::string::npos) << got;
    const std::string debug = readFile(debugPath);
    EXPECT_EQ(debug.rfind(stats, 0), 0u) << debug;
    EXPECT_NE(debug.find("S\r\nLog file closed normally.\r\n"), std::string::npos) << debug;
    EXPECT_EQ(relay.running, 0);
    EXPECT_EQ(relay.debugHandle, 0u);
    EXPECT_EQ(relay.outHandles[1], 0u);
}

TEST_F(ExitHandlerTest, RefusedRunGetsNoStatistics) {
    relay.running = 0;
    relay.exitCode = exitRefused;
    exitHandler(TC_EXIT);
    EXPECT_EQ(captured(), "Log file closed normally.\r\n");
    EXPECT_EQ(readFile(debugPath), "Log file closed normally.\r\n");
}

TEST_F(ExitHandlerTest, RunUnderOneSecondGetsNoStatistics) {
    relay.running = 0;
    relay.exitCode = exitNetwork;
    relay.endingThread = threadMain;
    DosGetDateTime(&relay.startTime);
    relay.startTime.year = static_cast<USHORT>(relay.startTime.year + 1);  // not yet begun
    exitHandler(TC_EXIT);
    EXPECT_EQ(captured(), "Socket error in thread main log file closed.\r\n");
}

TEST_F(ExitHandlerTest, NeverStoppedRunIsLeftStopped) {
    relay.running = 1;  // ended without any stop, e.g. the host menu answered 0
    exitHandler(TC_EXIT);
    EXPECT_EQ(relay.running, 0);
    EXPECT_NE(captured().find("Unknown error in thread"), std::string::npos);
}

TEST_F(ExitHandlerTest, FailedStatisticsWriteRecordsNothing) {
    // The capture log can't take the line: the other outputs still get it,
    // and the closing lines tell the ending the run had, not the failure.
    close(capture);
    capture = -1;
    const int readOnly = open(debugPath.c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    relay.outHandles[1] = static_cast<HFILE>(readOnly);
    relay.running = 0;
    relay.exitCode = exitNormal;
    relay.endingThread = threadMain;
    exitHandler(TC_EXIT);
    EXPECT_EQ(relay.exitCode, exitNormal);
    EXPECT_EQ(relay.endingThread, threadMain);
    const std::string debug = readFile(debugPath);
    EXPECT_EQ(debug.rfind("TD=100, TCPS=0.00, RD=10, RCPS=0.00, Time=365D:", 0), 0u) << debug;
    EXPECT_TRUE(debug.ends_with("S\r\nLog file closed normally.\r\n")) << debug;
    EXPECT_EQ(relay.running, 0);
}

// The caller's line hung up just as the run was ended by SIGTERM: the
// statistics line finds the line dead. That is not how the run ended: no
// "Carrier lost.", no new codes, and the capture log still gets the line.
TEST_F(ExitHandlerTest, LineFoundDeadByTheStatisticsLineChangesNothing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    relay.portHandle = static_cast<HFILE>(pair[0]);
    relay.outHandles[0] = static_cast<HFILE>(pair[0]);
    relay.running = 0;
    relay.exitCode = exitNeverStopped;
    relay.endingThread = threadAny;
    exitHandler(TC_EXIT);
    close(pair[0]);
    EXPECT_EQ(relay.exitCode, exitNeverStopped);
    EXPECT_EQ(relay.endingThread, threadAny);
    const std::string got = captured();
    EXPECT_EQ(got.find("Carrier lost."), std::string::npos) << got;
    EXPECT_EQ(got.rfind("\r\nTD=100, TCPS=0.00, RD=10, RCPS=0.00, Time=365D:", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("S\r\nUnknown error in thread NA log file closed.\r\n")) << got;
    const std::string debug = readFile(debugPath);
    EXPECT_TRUE(debug.ends_with("S\r\nUnknown error in thread NA log file closed.\r\n")) << debug;
}

// A log that fails in the middle of the run (a full disk) is named on the
// screen and in the other logs, leaves the outputs, and ends the run with
// exit code 5; the statistics line then still reaches the others.
TEST_F(LogsTest, ALogThatFailsMidRunIsNamedAndEndsTheRun) {
    struct Row {
        const char* option;
        std::atomic<HFILE>* handle;
        const char* kind;
        const char* message;
    };
    const std::string debugPath = dir + "/debug.txt";
    const Row rows[] = {
        {"L=/dev/full", &relay.outHandles[1], "log", "Can't write to log file \"/dev/full\".\r\n"},
        {"LR=/dev/full", &relay.rawLogHandle, "raw log",
         "Can't write to raw log file \"/dev/full\".\r\n"},
    };
    for (const Row& row : rows) {
        closeLookupSemaphores();
        ASSERT_EQ(setUp(relay), 0);
        relay.displayOn = 0;
        relay.outHandles[1] = 0;
        ASSERT_EQ(openLogFrom(row.option, *row.handle, row.kind), 0) << row.option;
        const int debug = open(debugPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(debug, 0);
        relay.debugHandle = static_cast<HFILE>(debug);
        const HFILE failing = *row.handle;
        if (row.handle == &relay.outHandles[1]) {
            // The capture log fails inside the write to the caller.
            EXPECT_EQ(toCaller(relay, "hello\r\n", 7), 1);
        } else {
            EXPECT_EQ(logWriteFailed(relay, *row.handle, exitOutput, threadMain), 1);
        }
        EXPECT_EQ(relay.running, 0) << row.option;
        EXPECT_EQ(relay.exitCode, exitOutput) << row.option;
        EXPECT_EQ(*row.handle, 0u) << row.option;
        EXPECT_EQ(readFile(debugPath), row.message) << row.option;
        close(debug);
        relay.debugHandle = 0;
        DosClose(failing);
    }
}
}  // namespace

namespace {

// The receive loop, the timer and the caller's threads all write to the
// debug file: a line written in pieces could be cut by another thread's
// line. On a packet socket every write is a message of its own, so each
// line must come as one.
TEST_F(LogsTest, EachDebugLineIsOneWrite) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    relay.debugHandle = static_cast<HFILE>(pair[0]);
    EXPECT_EQ(traceTerminalType(relay, "ansi-bbs"), 0);
    EXPECT_EQ(writeDebugLine(relay, {"Urgent byte 0x", "80", " from the host.\r\n"}), 0);
    relay.debugHandle = 0;
    close(pair[0]);
    const char* expected[] = {"ansi-bbs is new terminal type.\r\n",
                              "Urgent byte 0x80 from the host.\r\n"};
    for (const char* line : expected) {
        char message[256];
        const ssize_t n = recv(pair[1], message, sizeof message, 0);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(message, size_t(n)), line);
    }
    char rest[16];
    EXPECT_EQ(recv(pair[1], rest, sizeof rest, 0), 0) << "a line came in pieces";
    close(pair[1]);
}

}  // namespace

// Faults at start-up that used to go wrong quietly: a caller's line given by
// a number that isn't open, a log that is a FIFO nobody reads, and running
// out of descriptors on the way to the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string socketErrorInMain = "Socket error in thread main log file closed.\r\n";

// H= (or a drop file's COM line) naming a descriptor that isn't open is
// refused at once, whatever O=l and O=c say, with the reason on the screen;
// no later open takes its number, so nothing reaches a log as "the line" and
// the host is never called.
TEST(StartFaults, LineHandleThatIsNotOpenIsRefused) {
    TempDir dir;
    ScriptedTelnetHost host;
    const std::string notOpen = "The caller's line, handle 3, is not open.\r\n";

    // H=3: refused before any log is opened.
    auto byOption =
        startDoor({"O=lc", "H=3", "A=" + host.hostSpec(), "L=" + dir.file("capture.log"),
                   "LR=" + dir.file("raw.log"), "D=" + dir.file("debug.log")});
    EXPECT_EQ(finishDoor(*byOption), 1);
    EXPECT_EQ(printable(byOption->stdoutText()), printable(notOpen + banner));
    for (const char* log : {"capture.log", "raw.log", "debug.log"}) {
        EXPECT_FALSE(dir.exists(log)) << log;
    }

    // COM3 in a drop file, read after the capture log took descriptor 3:
    // still refused, since the BBS never handed 3 over.
    std::string dorinfo;
    for (const char* line : {"BBS", "SYSOP", "NAME", "COM3", "19200 BAUD,N,8,1", "0", "MARTA",
                             "KOENIG", "DULUTH, MN", "1", "50", "30"}) {
        dorinfo += std::string(line) + "\r\n";
    }
    dir.write("DORINFO1.DEF", dorinfo);
    auto byDropFile = startDoor({"O=lc", "A=" + host.hostSpec(), "L=" + dir.file("capture.log"),
                                 "FD=" + dir.file("DORINFO1.DEF")});
    EXPECT_EQ(finishDoor(*byDropFile), 1);
    EXPECT_EQ(printable(byDropFile->stdoutText()), printable(notOpen + banner));
    EXPECT_EQ(printable(dir.read("capture.log")), printable(notOpen + banner + closedNormally));

    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
}

// A log that can't be opened at once, such as a FIFO nobody reads, is an
// open failure: the message, the usage text, exit code 1, without waiting.
TEST(StartFaults, FifoLogWithoutReaderIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("capture.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ScriptedTelnetHost host;
    auto door = startDoor({"A=" + host.hostSpec(), "L=" + fifo});
    EXPECT_EQ(door->waitExit(within(shortWait)), 1) << "the open waited for a reader";
    EXPECT_TRUE(door->out()->waitEnd(within(shortWait)));
    EXPECT_EQ(printable(door->stdoutText()),
              printable("Can't open log file \"" + fifo + "\"\r\n" + usageText + banner + banner));
    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
    expectNoSanitizerReport(*door);
}

// Out of descriptors: the door runs with a limit of four, standard input,
// output and error take three, and a capture log takes the fourth; whatever
// step then needs one says so in its own words, with its own exit code.
struct OutOfDescriptors {
    const char* name;
    std::vector<std::string> words;  // besides L=<capture log>; {dir} is the test's directory
    int exitCode;
    std::string message;  // to the caller: on the screen and in the capture log
    bool usage;           // the usage text follows on the screen
    std::string closing;  // the capture log's closing line
};

void PrintTo(const OutOfDescriptors& row, std::ostream* out) {
    *out << row.name;
}

const OutOfDescriptors outOfDescriptors[] = {
    {"AtTheHostLookup",
     {"A=localhost+23"},
     3,
     "Can't resolve host name: Too many open files.\r\n",
     false,
     socketErrorInMain},
    {"AtTheSocket",
     {"A=127.0.0.1+23", "DNS=0"},
     3,
     "Can't get socket descriptor: Too many open files.\r\n",
     false,
     socketErrorInMain},
    {"AtTheNextLog",
     {"D={dir}/debug.log", "A=127.0.0.1+23"},
     1,
     "Can't open debug file \"{dir}/debug.log\": Too many open files.\r\n",
     true,
     closedNormally},
    {"AtTheDropFile",
     {"FD={dir}/capture.log", "A=127.0.0.1+23"},
     1,
     "Can't open doorfile: Too many open files.\r\n",
     false,
     closedNormally},
};

std::string withDir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
        text.replace(at, 5, dir);
    }
    return text;
}

class OutOfDescriptorsTest : public ::testing::TestWithParam<OutOfDescriptors> {};

TEST_P(OutOfDescriptorsTest, TheFailingStepSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes need descriptors of their own for their checks
    // (UBSan's vptr check opens a pipe), so a door that has none left fails
    // inside them; the plain build runs these rows.
    GTEST_SKIP() << "a sanitizer build can't run out of descriptors cleanly";
#endif
    const OutOfDescriptors& row = GetParam();
    TempDir dir;
    ProcessOptions options;
    options.args = {"-c", "ulimit -n 4 && exec \"$0\" \"$@\"", varnelPath,
                    "L=" + dir.file("capture.log")};
    for (const std::string& word : row.words) options.args.push_back(withDir(word, dir.path()));
    Process door("/bin/sh", options);
    EXPECT_EQ(finishDoor(door), row.exitCode) << printable(door.stdoutText());
    const std::string message = withDir(row.message, dir.path());
    // A refused start shows the banner to the caller after its message.
    const std::string said = row.exitCode == 1 ? message + banner : message;
    const std::string screen = row.usage ? message + usageText + banner + banner : said;
    EXPECT_EQ(printable(door.stdoutText()), printable(screen));
    EXPECT_EQ(printable(dir.read("capture.log")), printable(said + row.closing));
}

INSTANTIATE_TEST_SUITE_P(Steps, OutOfDescriptorsTest, ::testing::ValuesIn(outOfDescriptors),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

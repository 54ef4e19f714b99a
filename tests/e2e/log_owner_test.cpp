// A log file has one writer: a door refuses a log file that another door, or
// it itself under another option, holds open, and the holder's log stays
// whole.
#include <gtest/gtest.h>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string oldRun = "an earlier run\r\n";

std::string cantOpen(const std::string& kind, const std::string& path) {
    return "Can't open " + kind + " file \"" + path + "\"\r\n";
}

// The same file as capture log and debug file of one door: the debug file is
// refused like any file that can't be opened, and the capture log holds only
// what the door said to the caller.
TEST(LogOwner, OneFileUnderTwoOptionsIsRefused) {
    TempDir dir;
    const std::string path = dir.file("node1.log");
    dir.write("node1.log", oldRun);
    ScriptedTelnetHost host;
    auto door = startDoor({"A=" + host.hostSpec(), "L=+" + path, "D=+" + path});
    ASSERT_EQ(finishDoor(*door), 1) << printable(door->stdoutText());
    EXPECT_TRUE(door->stdoutText().starts_with(cantOpen("debug", path) + usageText))
        << printable(door->stdoutText());
    EXPECT_EQ(printable(dir.read("node1.log")),
              printable(oldRun + cantOpen("debug", path) + banner + closedNormally));
    EXPECT_FALSE(host.waitConnected(within(std::chrono::milliseconds(0))));
}

// Two doors on one log: the second is refused at start, with the usage text
// and exit code 1; the first door's log holds its own run, whole, and
// nothing of the second.
TEST(LogOwner, SecondDoorOnTheSameLogIsRefused) {
    for (const char* secondPrefix : {"+", ""}) {
        TempDir dir;
        const std::string path = dir.file("shared.cap");
        dir.write("shared.cap", oldRun);
        ScriptedTelnetHost firstHost({hostSends("first door\r\n")});
        auto first = startDoor({"A=" + firstHost.hostSpec(), "L=+" + path});
        ASSERT_TRUE(first->readUntil("first door\r\n", within(longWait)))
            << printable(first->stdoutText());

        ScriptedTelnetHost secondHost;
        auto second =
            startDoor({"A=" + secondHost.hostSpec(), std::string("L=") + secondPrefix + path});
        ASSERT_EQ(finishDoor(*second), 1) << printable(second->stdoutText());
        EXPECT_TRUE(second->stdoutText().starts_with(cantOpen("log", path) + usageText))
            << printable(second->stdoutText());
        EXPECT_FALSE(secondHost.waitConnected(within(std::chrono::milliseconds(0))));

        firstHost.closeConnection();
        ASSERT_EQ(finishDoor(*first), 0) << printable(first->stdoutText());
        const std::string log = dir.read("shared.cap");
        ASSERT_TRUE(log.starts_with(oldRun)) << printable(log);
        ASSERT_TRUE(log.ends_with(closedNormally)) << printable(log);
        // Everything between is the first door's screen, statistics line included.
        EXPECT_EQ(printable(log.substr(oldRun.size(),
                                       log.size() - oldRun.size() - closedNormally.size())),
                  printable(first->stdoutText()));
        EXPECT_EQ(
            printable(afterOpening(splitStatistics(first->stdoutText()).relay, firstHost.port())),
            printable("first door\r\n"));
    }
}

}  // namespace
}  // namespace e2e

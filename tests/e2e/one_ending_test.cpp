// One ending, one story: however a run ends, and whichever thread stops it
// first, the exit code, the logs' closing lines and the statistics line agree.
// A hang-up and SIGTERM at the same moment, and a capture log that fills its
// disk in the middle of the run.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "caller_line.h"

namespace e2e {
namespace {

const std::string carrierLost = "Carrier lost.\r\n";
const std::string closedByUnknown = "Unknown error in thread NA log file closed.\r\n";
const std::string displayErrorInNA = "Display error in thread NA log file closed.\r\n";

// A run of a second or more earns a statistics line. The statistics line
// counts whole clock seconds, so a little over one second makes it certain.
constexpr std::chrono::milliseconds oneSecondAndABit{1100};

// The log's text before `closing`, which must end it.
std::string beforeClosing(const std::string& log, const std::string& closing) {
    EXPECT_TRUE(log.ends_with(closing)) << printable(log);
    return log.ends_with(closing) ? log.substr(0, log.size() - closing.size()) : log;
}

// The caller hangs up just as the BBS sends SIGTERM, in either order, again
// and again: each time the exit code and the logs tell the same ending, and
// the statistics line is there (the run lasted over a second).
TEST(OneEnding, HangUpAndTerminateAtOnceAgreeEveryTime) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        Pty caller;
        ScriptedTelnetHost host;
        auto door = startDoorOnLine({"O=c", "H=3", "A=" + host.hostSpec(),
                                     "L=" + dir.file("capture.log"), "D=" + dir.file("debug.log")},
                                    caller.slave());
        ASSERT_TRUE(caller.output().readUntil("Connected to ", within(longWait)))
            << printable(caller.output().text());
        ASSERT_TRUE(caller.output().readUntil("\r\n", within(shortWait)));
        ASSERT_TRUE(host.waitConnected(within(shortWait)));
        std::this_thread::sleep_for(oneSecondAndABit);

        if (round % 2 == 0) {
            caller.hangUp();
            door->kill(SIGTERM);
        } else {
            door->kill(SIGTERM);
            caller.hangUp();
        }
        const int code = finishDoor(*door);
        ASSERT_TRUE(code == 2 || code == 254) << code;

        // Carrier lost: closed normally; ended by the signal: Unknown, NA.
        const std::string closing = code == 2 ? closedNormally : closedByUnknown;
        const std::string capture = dir.read("capture.log");
        const ScreenParts captured = splitStatistics(beforeClosing(capture, closing));
        EXPECT_NE(captured.statistics, "") << printable(capture);
        const std::string debug = dir.read("debug.log");
        const ScreenParts traced = splitStatistics(beforeClosing(debug, closing));
        EXPECT_EQ(printable(traced.statistics), printable(captured.statistics));
        // A hang-up told to the caller's logs is the ending the code tells.
        if (captured.relay.find(carrierLost) != std::string::npos) {
            EXPECT_EQ(code, 2) << printable(capture);
            EXPECT_TRUE(captured.relay.ends_with(carrierLost)) << printable(capture);
        }
        EXPECT_TRUE(host.waitPeerClosed(within(shortWait)));
    }
}

// A mounted file system of its own for a test: a small tmpfs, so the capture
// log on it fills up in the middle of a run. Mounting needs root; elsewhere
// the test is skipped, or fails when VARNEL_TEST_REQUIRE_MOUNT is set (CI).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
        if (geteuid() != 0) {
            whyNot_ = "the tests don't run as root, so they can't mount a small file system";
            return;
        }
        const std::string command =
            "mount -t tmpfs -o size=" + size + " varnel-test '" + path + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            whyNot_ = "mounting a tmpfs failed (no right to mount here)";
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) std::system(("umount '" + path_ + "' >/dev/null 2>&1").c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    const std::string& whyNot() const { return whyNot_; }

private:
    std::string path_;
    std::string whyNot_;
    bool mounted_ = false;
};

// The capture log fills its disk while the host sends a long listing: the run
// ends with exit code 5, the screen, the caller and the debug file are told
// which file failed, and the statistics line still reaches the caller and the
// debug file, before a closing line that names the same ending.
TEST(OneEnding, CaptureLogOnAFullDiskIsNamedAndTheCallerStillGetsTheStatistics) {
    TempDir dir;
    const std::string small = dir.file("small");
    ASSERT_EQ(std::system(("mkdir '" + small + "'").c_str()), 0);
    SmallFileSystem disk(small, "64k");
    if (!disk.whyNot().empty()) {
        if (std::getenv("VARNEL_TEST_REQUIRE_MOUNT") != nullptr) FAIL() << disk.whyNot();
        GTEST_SKIP() << disk.whyNot();
    }
    const std::string capturePath = small + "/capture.log";
    std::string listing;
    for (int i = 0; listing.size() < 256 * 1024; ++i) {
        listing += "line " + std::to_string(i) + " of a listing longer than the disk\r\n";
    }
    Pty caller;
    ScriptedTelnetHost host({hostSends("hello\r\n")});
    auto door = startDoorOnLine(
        {"O=c", "H=3", "A=" + host.hostSpec(), "L=" + capturePath, "D=" + dir.file("debug.log")},
        caller.slave());
    ASSERT_TRUE(caller.output().readUntil("hello\r\n", within(longWait)))
        << printable(caller.output().text());
    std::this_thread::sleep_for(oneSecondAndABit);
    std::thread sender([&] { host.send(listing); });
    const int code = finishDoor(*door);
    sender.join();
    ASSERT_EQ(code, 5) << printable(door->stdoutText());

    const std::string message = "Can't write to log file \"" + capturePath + "\".\r\n";
    // The screen (O=c shows no relay there) gets the message all the same.
    EXPECT_NE(door->stdoutText().find(message), std::string::npos) << printable(door->stdoutText());
    // The caller reads the message, then the statistics line.
    ASSERT_TRUE(caller.output().waitFor(message, within(shortWait)));
    const ScreenParts seen = splitStatistics(caller.output().text());
    EXPECT_TRUE(seen.relay.ends_with(message)) << printable(
        seen.relay.substr(seen.relay.size() - std::min<std::size_t>(seen.relay.size(), 200)));
    EXPECT_NE(seen.statistics, "");
    // The debug file: the message, the same statistics line, the closing line.
    const std::string debug = beforeClosing(dir.read("debug.log"), displayErrorInNA);
    EXPECT_TRUE(debug.ends_with(message + seen.statistics)) << printable(debug);
}

}  // namespace
}  // namespace e2e

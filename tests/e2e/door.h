// What the end-to-end tests share: the binaries under test, the door's fixed
// texts, and small helpers to start the door and take its screen output apart.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/harness.h"

namespace e2e {

using namespace varneltest;

inline const std::string varnelPath = VARNEL_BINARY;
inline const std::string fastclockPath = VARNEL_FASTCLOCK_BINARY;

inline const std::string banner =
    "Varnel V" VARNEL_VERSION
    "\r\n"
    "Telnet door for BBS callers; see the README and varnel(1) for help.\r\n";

inline const std::string usageText =
    "Usage: varnel [ OPTIONS ] A=host address\r\n\r\n"
    "hostname is in dotted decimal or *domain name* convention\r\n\r\n"
    "Options: h=file handle       file handle of open serial port passed from\r\n"
    "                             external program\r\n"
    "         c=com port          device name for serial port\r\n"
    "         fd=door config file full file and path name for DORINFO1.DEF file\r\n"
    "         fs=door config file full file and path name for DOOR.SYS file\r\n"
    "         t=mins              time in minutes that the user may be logged in\r\n"
    "         d=filename          debugging file name\r\n"
    "         l=filename          logging file name\r\n"
    "         dns=DNS timeout     number of seconds to spend resolving host name\r\n"
    "         o=options           misc on/off options, see manual\r\n\r\n"
    "If multiple hostnames are entered then a menu will be displayed.\r\n";

inline const std::string closedNormally = "Log file closed normally.\r\n";
inline const std::string timeExceeded =
    "Your time limit has been exceeded.  Please call again.\r\n";
inline const std::string menuPrompt = "\r\nWhich host do you wish to connect to (0 to exit): ";

// Starts a binary (the door by default) with the given words; stdin is
// /dev/null (not a terminal) and stdout and stderr are pipes unless the
// options say otherwise.
inline std::unique_ptr<Process> startDoor(std::vector<std::string> args,
                                          ProcessOptions options = {},
                                          const std::string& binary = varnelPath) {
    options.args = std::move(args);
    auto process = std::make_unique<Process>(binary, std::move(options));
    EXPECT_TRUE(process->started()) << binary;
    return process;
}

// Screen output (or a log without its closing line) split into what the run
// showed and the statistics line that the exit handler adds at the end of a
// run of a second or more: after CR LF on the screen and in the capture log,
// as a line of its own in the debug file.
struct ScreenParts {
    std::string relay;       // everything before the statistics line
    std::string statistics;  // "TD=... S\r\n" without the leading CR LF; may be empty
    unsigned long toCaller = 0;
    unsigned long fromCaller = 0;
};

inline ScreenParts splitStatistics(const std::string& screen) {
    static const std::regex line(
        R"((?:^|\r\n)TD=(\d+), TCPS=\d+\.\d\d, RD=(\d+), RCPS=\d+\.\d\d, Time=(\d+D:)?(\d+H:)?\d+M:\d+S\r\n$)");
    std::smatch match;
    if (!std::regex_search(screen, match, line)) return {screen, {}, 0, 0};
    const std::string found = match.str(0);
    return {screen.substr(0, match.position(0)),
            found.starts_with("\r\n") ? found.substr(2) : found, std::stoul(match.str(1)),
            std::stoul(match.str(2))};
}

// The connect line for a loopback host (the address as a regex): the reverse
// lookup's name varies between machines, the rest does not.
inline std::string connectLinePattern(uint16_t port,
                                      const std::string& address = "127\\.0\\.0\\.1") {
    return "Connected to [^\r\n]+ \\(" + address + "\\) on port " + std::to_string(port) + "\r\n";
}
inline std::regex connectLine(uint16_t port) {
    return std::regex(connectLinePattern(port));
}

// No sanitizer findings in the child (sanitizer builds report on stderr).
inline void expectNoSanitizerReport(Process& door) {
    EXPECT_EQ(sanitizerReport(door.stderrText()), "");
}

}  // namespace e2e

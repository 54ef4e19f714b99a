// The door run for a caller on a line of their own (door mode): starting it
// with a pseudo-terminal or socket as that line, and taking apart what the
// caller read on it.
#pragma once

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "door.h"

namespace e2e {

using namespace std::string_literals;  // telnet commands hold NUL bytes

// Telnet commands the door and the hosts exchange in these tests.
inline const std::string willEcho = "\xff\xfb\x01";
inline const std::string doEcho = "\xff\xfd\x01";
inline const std::string doBinary = "\xff\xfd\x00"s;
inline const std::string willBinary = "\xff\xfb\x00"s;
inline const std::string doTermType = "\xff\xfd\x18";
inline const std::string willTermType = "\xff\xfb\x18";
inline const std::string wontTermType = "\xff\xfc\x18";
inline const std::string sendTermType = "\xff\xfa\x18\x01\xff\xf0";
inline const std::string isVt100 = "\xff\xfa\x18\x00vt100\xff\xf0"s;

// The door's descriptor for the caller's line in these tests, as a BBS hands
// it over (H=3, or COM3 in a drop file).
constexpr int lineFd = 3;

// Starts the door with `line` (a pty slave or a socket) as descriptor 3.
inline std::unique_ptr<Process> startDoorOnLine(std::vector<std::string> args, int line,
                                                ProcessOptions options = {}) {
    options.fds.push_back({lineFd, line});
    return startDoor(std::move(args), std::move(options));
}

// What follows the banner and the connect line for the host on `port` in
// `text`; when the text doesn't start with them, a marker and the whole text,
// so that a comparison fails and shows what was there instead.
inline std::string afterOpening(const std::string& text, uint16_t port) {
    std::smatch match;
    if (text.compare(0, banner.size(), banner) == 0 &&
        std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(banner.size()), text.end(),
                          match, connectLine(port), std::regex_constants::match_continuous)) {
        return text.substr(banner.size() + static_cast<std::size_t>(match.length(0)));
    }
    return "<no banner and connect line> " + text;
}

// Waits for the door's exit and the end of its screen output.
inline int finishDoor(Process& door) {
    const int code = door.waitExit(within(longWait));
    EXPECT_TRUE(door.out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(door);
    return code;
}

}  // namespace e2e

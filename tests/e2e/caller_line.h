// The door run for a caller on a line of their own (door mode): starting it
// with a pseudo-terminal or socket as that line, and taking apart what the
// caller read on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "door.h"
#include "support/loopback.h"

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
// The door's opening offers to a caller whose line speaks telnet.
inline const std::string willSuppressGoAhead = "\xff\xfb\x03";
// The door also asks the client for its terminal type and window size.
inline const std::string askTerminal = "\xff\xfd\x18\xff\xfd\x1f";
inline const std::string offersPlain = willEcho + willSuppressGoAhead + askTerminal;
inline const std::string offersGraphics =
    willEcho + willSuppressGoAhead + willBinary + doBinary + askTerminal;

// The door's descriptor for the caller's line in these tests, as a BBS hands
// it over (H=3, or COM3 in a drop file).
constexpr int lineFd = 3;

// Starts the door with `line` (a pty slave or a socket) as descriptor 3.
inline std::unique_ptr<Process> startDoorOnLine(std::vector<std::string> args, int line,
                                                ProcessOptions options = {}) {
    options.fds.push_back({lineFd, line});
    return startDoor(std::move(args), std::move(options));
}

// Starts the door with the pty slave `line` as descriptor 3 and as its
// controlling terminal, as a BBS runs a door on the node's pseudo-terminal:
// a resize of the line sends the door SIGWINCH.
inline std::unique_ptr<Process> startDoorOnTerminal(std::vector<std::string> args, int line,
                                                    ProcessOptions options = {}) {
    options.controllingTerminal = lineFd;
    return startDoorOnLine(std::move(args), line, std::move(options));
}

// Asks the host's shell (prompt "varnel-ready>", just shown) for its
// terminal's size until it says rowsCols ("40 100"). A resize travels beside
// the typing (a signal, then a report through the door to the host's
// terminal), so an answer may still give the old size; false when the new
// one never comes.
inline bool hostSizeBecomes(Pty& terminal, const std::string& rowsCols) {
    const Deadline deadline = within(longWait);
    while (Clock::now() < deadline) {
        const size_t before = terminal.output().text().size();
        terminal.type("stty size\r");
        if (!terminal.output().readUntil("varnel-ready>", deadline)) return false;
        if (terminal.output().text().find("\n" + rowsCols + "\r\n", before) != std::string::npos) {
            return true;
        }
    }
    return false;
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

// The BBS's side of a telnet caller: listens on a free loopback port and
// accepts the caller's connection, whose descriptor it then hands the door.
class BbsListener {
public:
    BbsListener() {
        listener_ = listenOnLoopback(&port_);
        EXPECT_GE(listener_, 0);
    }
    ~BbsListener() { close(listener_); }
    BbsListener(const BbsListener&) = delete;
    BbsListener& operator=(const BbsListener&) = delete;

    uint16_t port() const { return port_; }
    // A socket connected to the listener (the test as the caller), or -1.
    int connectCaller() const {
        const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (connect(caller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(caller);
            return -1;
        }
        return caller;
    }
    // The next caller's connection: the descriptor the BBS hands over. The
    // harness hands over descriptors 3 to 99.
    int accept() const {
        const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 3);
        EXPECT_LT(accepted, 100);
        return accepted;
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
};

// DOOR32.SYS as a telnet BBS writes it, with CR LF line ends.
inline std::string door32(const std::string& commType, const std::string& handle,
                          const std::string& minutes, const std::string& emulation) {
    const std::vector<std::string> lines = {
        commType, handle,         "115200", "Lakeside Exchange BBS",
        "1742",   "Marta Koenig", "marta",  "100",
        minutes,  emulation,      "3"};
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// Waits for the door's exit and the end of its screen output.
inline int finishDoor(Process& door) {
    const int code = door.waitExit(within(longWait));
    EXPECT_TRUE(door.out()->waitEnd(within(shortWait)));
    expectNoSanitizerReport(door);
    return code;
}

}  // namespace e2e

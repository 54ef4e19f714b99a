// The caller's line by a connection to the BBS; see connect_back.h.
#include "line/connect_back.h"

#include <cstring>

#include "config/options.h"
#include "line/caller_output.h"

namespace {

// Matched by exact case at the very start of the value and cut off before anything else is parsed,
// so the rest has the same three forms with or without it.
constexpr std::string_view remotePrefix = "remote:";

// A decimal port from 1 to 65535, the whole text.
bool parsePort(std::string_view text, uint16_t* port) {
    // Five digits hold 65535, and at most 99999 can build up below, so value can't wrap before the
    // range check. Leading zeros count as digits: "00080" is port 80.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10u + uint32_t(c - '0');
    }
    if (value < 1 || value > 0xFFFFu) return false;
    *port = uint16_t(value);
    return true;
}

// A numeric address of the given family, the whole text.
bool parseAddress(std::string_view text, tcpip::AddressFamily family, tcpip::IpAddress* address) {
    char copy[tcpip::addressTextSize];
    // The view need not end in a NUL, but the parser takes a C string, so the text is copied. A
    // text that would leave no room for the NUL is refused, not cut.
    if (text.empty() || text.size() >= sizeof copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    // The family must match the way the address was written, so an IPv4 address in brackets is
    // refused even though it parses.
    return tcpip::parseNumericAddress(copy, address) && address->family == family;
}

}  // namespace

bool isLoopback(const tcpip::IpAddress& address) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    switch (address.family) {
        case tcpip::AddressFamily::ipv4:
            return address.bytes[0] == 127;
        case tcpip::AddressFamily::ipv6:
            // Either ::1 exactly, or ::ffff:127.x.x.x, where byte 12 is the first byte of the
            // embedded IPv4 address.
            return std::memcmp(address.bytes, one, 16) == 0 ||
                   (std::memcmp(address.bytes, mapped, 12) == 0 && address.bytes[12] == 127);
        case tcpip::AddressFamily::none:
            break;
    }
    return false;
}

const char* parseConnectBack(std::string_view text, ConnectBackTarget* target) {
    const bool remote = text.substr(0, remotePrefix.size()) == remotePrefix;
    if (remote) text.remove_prefix(remotePrefix.size());
    // Filled here and copied out only at the end, so a refused text leaves *target as it was.
    ConnectBackTarget found{};
    if (text.empty()) return "no port";

    if (text.find(':') == std::string_view::npos) {
        // A port alone: this machine's IPv4 loopback.
        if (!parsePort(text, &found.port)) return "the port is not a number from 1 to 65535";
        found.address.family = tcpip::AddressFamily::ipv4;
        found.address.bytes[0] = 127;
        found.address.bytes[3] = 1;
    } else {
        std::string_view address;
        std::string_view port;
        tcpip::AddressFamily family = tcpip::AddressFamily::ipv4;
        if (text[0] == '[') {
            const size_t close = text.find(']');
            // The length is tested before the character after the bracket is read, so a text
            // ending in "]" is refused without reading past it. For "[::1]:5000" close is 4, the
            // address is the 3 characters from 1, and the port starts at 6.
            if (close == std::string_view::npos || close + 1 >= text.size() ||
                text[close + 1] != ':') {
                return "an IPv6 address goes in brackets, then \":\" and the port";
            }
            address = text.substr(1, close - 1);
            port = text.substr(close + 2);
            family = tcpip::AddressFamily::ipv6;
        } else {
            const size_t colon = text.find(':');
            // A second colon means an IPv6 address without brackets, where the port can't be told
            // from the last group: "::1:5000" could be read either way.
            if (text.find(':', colon + 1) != std::string_view::npos) {
                return "an IPv6 address goes in brackets, then \":\" and the port";
            }
            address = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        // A zone names an interface; the BBS's port is on this machine (or,
        // with "remote:", one reached by its address alone).
        if (address.find('%') != std::string_view::npos) return "an address with a zone (%)";
        if (!parseAddress(address, family, &found.address)) {
            return "not a numeric address (names are not looked up)";
        }
        if (!parsePort(port, &found.port)) return "the port is not a number from 1 to 65535";
    }
    // Judged on the parsed bytes, not on the text, so every spelling of an address gets the same
    // answer. A port alone passes even without the prefix.
    if (!remote && !isLoopback(found.address)) {
        return "not a loopback address (\"remote:\" before it allows another machine's)";
    }
    *target = found;
    return nullptr;
}

int connectBackCaller(Relay& r, const char* value) {
    ConnectBackTarget target{};
    if (const char* why = parseConnectBack(value, &target)) {
        tellSysop({"CB=", value, ": ", why});
        say(r, "Malformed CB= option: see the manual.\r\n");
        return 1;
    }
    int socket = -1;
    tcpip::ConnectFault fault = tcpip::ConnectFault::other;
    int started = tcpip::startConnect(target.address, target.port, &socket, false, &fault);
    // 1 means the connect is still under way. The wait is bounded by connectBackWaitMs, and
    // finishConnect then tells whether the finished attempt succeeded; it is skipped when the wait
    // ended any other way.
    if (started == 1) {
        int index = -1;
        const tcpip::ConnectWait waited =
            tcpip::waitForConnects(&socket, 1, 0, connectBackWaitMs, &index);
        started =
            waited == tcpip::ConnectWait::socketDone && tcpip::finishConnect(socket, &fault) == 0
                ? 0
                : -1;
        // finishConnect didn't run in this case, so the reason is set here.
        if (waited != tcpip::ConnectWait::socketDone) fault = tcpip::ConnectFault::noAnswer;
        if (started != 0) tcpip::closeSocket(socket);
    }
    if (started != 0) {
        const char* why = fault == tcpip::ConnectFault::refused       ? "refused"
                          : fault == tcpip::ConnectFault::noAnswer    ? "no answer"
                          : fault == tcpip::ConnectFault::unreachable ? "unreachable"
                                                                      : "failed";
        tellSysop({"CB=", value, ": can't connect to the BBS's port for the caller: ", why});
        say(r, "Can't connect to the caller's line.\r\n");
        return 1;
    }
    // The connection is the caller's line, as a socket the BBS handed over.
    r.portHandle = HFILE(socket);
    // Set before openPort, which therefore finds the handle in place and the line marked as open,
    // connected back and telnet.
    r.portIsOpen = 1;
    r.callerConnectedBack = 1;
    r.callerTelnet = 1;
    if (r.openPort() != 0) {
        tellSysop({"CB=", value, ": ", r.portFault});
        return 1;
    }
    return 0;
}

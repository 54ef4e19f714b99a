// The telnet unit tests' shared set-up; see telnet_setup.h.
#include "support/telnet_setup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/relay.h"
#include "net/telnet_codes.h"

namespace varneltest {

using namespace std::string_literals;

// Takes fd over: the caller must use only the result. F_DUPFD_CLOEXEC picks the lowest free number
// from 3 up, so 1 becomes 5 when 3 and 4 are taken. A negative fd passes through unchanged.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool openHostPair(int* mine, int* peer) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    *mine = aboveStandard(pair[0]);
    *peer = aboveStandard(pair[1]);
    return *mine >= 0 && *peer >= 0;
}

std::string drainNow(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        // MSG_DONTWAIT applies to this call alone and leaves the descriptor's own mode as it is.
        // An empty queue, the end of the stream and an error all end the loop.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void relayForTelnet(int socket, TelnetMode mode) {
    relay.reset();
    relay.running = 1;
    relay.ready = 1;
    relay.displayOn = 0;
    relay.socket = socket;
    relay.socketOpen = 0;  // a stop must not shut the pair down
    if (mode == TelnetMode::binary8 || mode == TelnetMode::plainBinary8) {
        relay.binary.out = 1;
        relay.binary.in = 1;
        relay.binary.outNeg = 2;
        relay.binary.inNeg = 2;
    }
    // plainBinary8 passes through both blocks: BINARY is set in force above, and here further use
    // of it is disallowed.
    if (mode == TelnetMode::plain || mode == TelnetMode::plainBinary8) {
        relay.ansiCaller = 0;
        relay.binary.outAllowed = 0;
        relay.binary.inAllowed = 0;
    }
}

std::string telnetCommand(uint8_t verb, uint8_t option) {
    return {static_cast<char>(telnet::IAC), static_cast<char>(verb), static_cast<char>(option)};
}

std::string termTypeSend() {
    return "\xff\xfa\x18\x01\xff\xf0"s;
}

std::string termTypeIs(const std::string& name) {
    // The s suffix keeps the length of the literal; as a C string it would end at the \x00 and
    // lose that byte.
    return "\xff\xfa\x18\x00"s + name + "\xff\xf0"s;
}

}  // namespace varneltest

// The master side of a program's pseudo-terminal as a byte stream: kept
// non-blocking by the side that made it, read and written with read and
// write, and woken for good by an event, since a shutdown is for sockets.
#include "platform/program_terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/exitlist.h"
#include "platform/stream_writes.h"
#include "platform/tcpip.h"

namespace {

// Set once by shutDown; every reader of a terminal watches it.
int endEvent() {
    static const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event;
}

// How a write that never waits failed: the program's end (EIO once it has
// gone) is told apart from every other error.
int writeFailure() {
    return errno == EIO || errno == EPIPE || errno == ECONNRESET ? tcpip::peerClosed : -1;
}

ssize_t writeSome(int master, const void* bytes, size_t count) {
    return ::write(master, bytes, count);
}

constexpr StreamWrites terminalWrites{writeSome, writeFailure};

}  // namespace

namespace programTerminal {

int receive(int master, void* buffer, int count) {
    parkIfEnding();
    if (count < 0 || (!buffer && count > 0)) return -1;
    for (;;) {
        const ssize_t n = ::read(master, buffer, size_t(count));
        if (n >= 0) {
            parkIfEnding();
            return int(n);
        }
        if (errno == EIO) break;  // the program's side is closed: its end
        if (errno != EAGAIN && errno != EINTR) {
            parkIfEnding();
            return -1;
        }
        pollfd p[2] = {{master, POLLIN, 0}, {endEvent(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            parkIfEnding();
            return -1;
        }
        if ((p[1].revents & POLLIN) != 0) break;
    }
    parkIfEnding();
    return 0;
}

int sendWithin(int master, const void* bytes, int count, ULONG timeoutMs) {
    return writeWithin(master, bytes, count, timeoutMs, terminalWrites);
}

int sendNow(int master, const void* bytes, int count) {
    return writeNow(master, bytes, count, terminalWrites);
}

int waitDataOrRoom(int master) {
    return waitDataOrRoomOn(master);
}

int shutDown(int /*master*/) {
    const uint64_t one = 1;
    return ::write(endEvent(), &one, sizeof one) == sizeof one ? 0 : -1;
}

}  // namespace programTerminal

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

// Waits, as long as it takes, for events on the master: its revents, or -1.
int waitMaster(int master, short events, short* revents) {
    parkIfEnding();
    pollfd p{master, events, 0};
    int ready;
    do {
        ready = poll(&p, 1, -1);
    } while (ready < 0 && errno == EINTR);
    parkIfEnding();
    *revents = p.revents;
    return ready < 0 ? -1 : 0;
}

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
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    const char* at = static_cast<const char*>(bytes);
    int sent = 0;
    for (;;) {
        while (sent < count) {
            const ssize_t n = ::write(master, at + sent, size_t(count - sent));
            if (n > 0) {
                sent += int(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                const int failure = writeFailure();
                parkIfEnding();
                return failure;
            }
        }
        if (sent == count) break;
        // No room: wait once for the program to read, then report what went.
        pollfd p{master, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, int(timeoutMs));
        } while (ready < 0 && errno == EINTR);
        parkIfEnding();
        if (ready < 0) return -1;
        if (ready == 0 || timeoutMs == 0) break;
        timeoutMs = 0;  // one wait per call: the caller checks its side in between
    }
    parkIfEnding();
    return sent;
}

int sendNow(int master, const void* bytes, int count) {
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    ssize_t n;
    do {
        n = ::write(master, bytes, size_t(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int failure = writeFailure();
        parkIfEnding();
        return failure;
    }
    parkIfEnding();
    return n < 0 ? 0 : int(n);
}

int waitDataOrRoom(int master) {
    short revents = 0;
    if (waitMaster(master, POLLIN | POLLOUT, &revents) != 0) return -1;
    int found = 0;
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) found |= tcpip::socketHasData;
    if ((revents & POLLOUT) != 0) found |= tcpip::socketHasRoom;
    return found;
}

int shutDown(int /*master*/) {
    const uint64_t one = 1;
    return ::write(endEvent(), &one, sizeof one) == sizeof one ? 0 : -1;
}

}  // namespace programTerminal

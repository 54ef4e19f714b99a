// The send and wait loops shared by the socket and the program's terminal
// (platform/stream_writes.h).
#include "platform/stream_writes.h"

#include <poll.h>

#include <cerrno>

#include "platform/exitlist.h"
#include "platform/tcpip.h"

// Alternates between writing until the stream is full and polling for room, with at most one timed
// wait. Of 1000 bytes, 600 may go at once and 300 after the wait; the stream is then full again
// and 900 is returned.
int writeWithin(int fd, const void* bytes, int count, ULONG timeoutMs, const StreamWrites& how) {
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    const char* at = static_cast<const char*>(bytes);
    int sent = 0;
    for (;;) {
        while (sent < count) {
            const ssize_t n = how.writeSome(fd, at + sent, size_t(count - sent));
            if (n > 0) {
                sent += int(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                // Read before parkIfEnding, since failure() works from errno and a later call
                // could change it. The result replaces the count, even if earlier bytes went out.
                const int failure = how.failure();
                parkIfEnding();
                return failure;
            }
        }
        if (sent == count) break;
        // No room: wait once for the far end to read, then report what went.
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, int(timeoutMs));
        } while (ready < 0 && errno == EINTR);
        parkIfEnding();
        if (ready < 0) return -1;
        if (ready == 0 || timeoutMs == 0) break;
        // The next round still writes what fits, but its poll returns at once and the loop ends.
        timeoutMs = 0;  // one wait per call: the caller checks its side in between
    }
    parkIfEnding();
    return sent;
}

int writeNow(int fd, const void* bytes, int count, const StreamWrites& how) {
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    ssize_t n;
    do {
        n = how.writeSome(fd, bytes, size_t(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int failure = how.failure();
        parkIfEnding();
        return failure;
    }
    parkIfEnding();
    // A negative n here can only mean a full stream; other errors returned above.
    return n < 0 ? 0 : int(n);
}

int waitStream(int fd, short events, short* revents) {
    parkIfEnding();
    pollfd p{fd, events, 0};
    int ready;
    do {
        // With no time limit poll can't return 0, so ready is either positive or an error.
        ready = poll(&p, 1, -1);
    } while (ready < 0 && errno == EINTR);
    parkIfEnding();
    *revents = p.revents;
    return ready < 0 ? -1 : 0;
}

int waitDataOrRoomOn(int fd) {
    short revents = 0;
    if (waitStream(fd, POLLIN | POLLOUT, &revents) != 0) return -1;
    int found = 0;
    // A hang-up or error counts as data, so that the caller goes on to read and meets the end
    // there.
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) found |= tcpip::socketHasData;
    if ((revents & POLLOUT) != 0) found |= tcpip::socketHasRoom;
    return found;
}

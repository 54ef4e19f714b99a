// Sending on a non-blocking byte stream (a socket, a program's terminal) the
// way the host's transports need it, and waiting on one: the loops are the
// same whatever the stream is; only the write call and how its failure reads
// differ, and each stream passes its own.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/os2types.h"

struct StreamWrites {
    // Writes what the stream takes without waiting (a count, or -1 with errno).
    ssize_t (*writeSome)(int fd, const void* bytes, size_t count);
    // How a write failed, from errno: tcpip::peerClosed for the far end's
    // close, -1 for anything else.
    int (*failure)();
};

// Writes as much as the stream takes within about timeoutMs: the count
// (possibly less, possibly 0), tcpip::peerClosed, or -1.
int writeWithin(int fd, const void* bytes, int count, ULONG timeoutMs, const StreamWrites& how);
// Writes what the stream takes at once: the count (0 when it is full),
// tcpip::peerClosed, or -1.
int writeNow(int fd, const void* bytes, int count, const StreamWrites& how);
// Waits, as long as it takes, for one of events on fd: 0 with its revents,
// or -1 on error. A process that ends parks the waiter first.
int waitStream(int fd, short events, short* revents);
// Waits for data or room: tcpip::socketHasData, socketHasRoom or both; -1.
int waitDataOrRoomOn(int fd);

// How the host's bytes travel: one small interface whatever the host is
// reached through (a TCP socket, a program's pseudo-terminal; later TLS).
// The kind's open hook (net/host_kind.h) picks it; the receive loops, the
// sender and the stop use it and never ask which one they have.
#pragma once

#include "platform/os2types.h"

struct HostTransport {
    // Blocks until the host sent something: the count; 0 at the host's close
    // or once shutDown was called; -1 on error.
    int (*receive)(int handle, void* buffer, int count);
    // Sends as much as the host takes within about timeoutMs: the count
    // (possibly less, possibly 0), tcpip::peerClosed, or -1.
    int (*sendWithin)(int handle, const void* bytes, int count, ULONG timeoutMs);
    // Sends what the host takes at once: the count (0 when there is no
    // room), tcpip::peerClosed, or -1.
    int (*sendNow)(int handle, const void* bytes, int count);
    // Waits for data or room: tcpip::socketHasData, socketHasRoom or both; -1.
    int (*waitDataOrRoom)(int handle);
    // Ends the connection and wakes a blocked receive for good. 0, or -1.
    int (*shutDown)(int handle);

    // Urgent data, where the transport has it (TCP); nullptr where not.
    // Waits for data, an urgent byte or (wantRoom) room: any of
    // tcpip::socketHasData, socketHasUrgent, socketHasRoom; -1 on error.
    int (*waitWithUrgent)(int handle, bool wantRoom);
    // Takes the urgent byte: 1 with it, 0 when there is none, -1 on error.
    int (*receiveUrgent)(int handle, UCHAR* byte);
    // 1 when the next byte read is the one after the urgent byte, 0 when
    // not, -1 on error.
    int (*atUrgentMark)(int handle);
    // Urgent bytes stay in the stream as ordinary data. 0, or -1.
    int (*keepUrgentInline)(int handle);
};

// A TCP connection (telnet, rlogin, raw).
extern const HostTransport socketTransport;
// A program's pseudo-terminal (ssh): no urgent data.
extern const HostTransport programTransport;

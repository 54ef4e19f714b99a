// A program's pseudo-terminal, seen from the door as the host's byte stream
// (an SSH host: ssh runs on it). The calls match tcpip's for a socket, so the
// host's transport (net/host_transport.h) can take either.
#pragma once

#include "platform/os2types.h"

namespace programTerminal {

// Blocks until the program wrote something: the count; 0 once it has gone
// (the master reads EIO when the last descriptor of the other side closed)
// or once shutDown was called; -1 on any other error.
int receive(int master, void* buffer, int count);
// Writes as much as the terminal takes within about timeoutMs: the count
// (possibly less, possibly 0), tcpip::peerClosed once the program has gone,
// or -1.
int sendWithin(int master, const void* bytes, int count, ULONG timeoutMs);
// Writes what the terminal takes at once: the count (0 when it is full),
// tcpip::peerClosed, or -1.
int sendNow(int master, const void* bytes, int count);
// Waits until there is output to read or room to write: tcpip::socketHasData,
// tcpip::socketHasRoom or both; -1 on error.
int waitDataOrRoom(int master);
// Shutting a terminal down can't wake its readers the way a socket's
// shutdown does: they watch an event, set here once for good. 0, or -1.
int shutDown(int master);

}  // namespace programTerminal

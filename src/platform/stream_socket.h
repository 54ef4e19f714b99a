// What a descriptor handed over by a BBS is: one the door was started with
// (not a number the door's own opens took since), and, for a caller's line
// that is a telnet connection, a connected stream socket rather than a file
// or a listening socket.
#pragma once

#include "platform/os2types.h"

// Notes which descriptors are open when the process starts, and makes those
// above standard error close-on-exec (a program the door runs gets none of
// them); called first thing in main, before the door opens anything of its
// own.
void noteHandedOverHandles();
// True when handle is open and, once noteHandedOverHandles has run, was open
// then: a descriptor the BBS handed over, never a file or socket the door
// opened itself under a number that was free at the start.
bool isHandedOverHandle(HFILE handle);

// True when handle is an open stream socket connected to a peer.
bool isConnectedStreamSocket(HFILE handle);

// For a caller's line that is a TCP connection: the same keepalives and
// user time-out as the host's connection (tcpip::watchConnection), so a
// caller who vanishes without a word is noticed as a hang-up. Anything else
// (a tty, a pipe, a local socket) is left alone.
void watchCallerConnection(HFILE handle);

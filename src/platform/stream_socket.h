// What a descriptor handed over by a BBS is, for a caller's line that is a
// telnet connection: the door must not take a file or a listening socket for
// the caller.
#pragma once

#include "platform/os2types.h"

// True when handle is an open stream socket connected to a peer.
bool isConnectedStreamSocket(HFILE handle);

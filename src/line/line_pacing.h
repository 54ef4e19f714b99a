// How the relay paces the caller's line, by what the line is.
#pragma once

#include "core/relay.h"
#include "platform/serial.h"

// A serial device keeps a modem's pacing: 1,021-byte reads of the line and
// 1,024-byte reads of the host, each after a pause that depends on the size
// of the last one. No line (the local console) and a line that is neither a
// serial device nor plainly fast (a FIFO) keep it too. A pseudo-terminal or a
// socket is hundreds of times faster than any modem, so pauses there only add
// waiting: each read waits for bytes instead, and takes up to 16 KiB.
LinePacing pacingFor(bool hasLine, LineDevice device);

// Chooses the relay's pacing from its caller's line; called once, before the
// relay's threads start.
void choosePacing(Relay& r);

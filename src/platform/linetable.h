// Per-descriptor knowledge shared by the file calls and the serial controls:
// what each handle is and the time-outs of the caller's line. Internal to the
// platform layer: nothing above it needs to know how a line is told apart
// from a file or how its time-outs are kept.
#pragma once

#include "platform/os2types.h"

namespace platform {

constexpr USHORT defaultLineTimeoutCs = 150;  // hundredths of a second, both ways

// A character device, a socket or a FIFO is a line: read and written with
// time-outs. Anything else is a file. Writes to the screen (handles 1 and 2)
// are always complete, blocking writes. A pseudo-terminal's slave is told
// apart from other character devices: it has no modem lines, and its writes
// fail once its master has closed.
enum class LineKind { notALine, terminal, ptySlave, socket, fifo };

// What the descriptor is. Learned once, when the platform opens the
// descriptor or first gets it as a handle it was handed, and kept until
// DosClose: a handle does not change kind while it is open, so no call on it
// asks again. False when the descriptor is not open.
bool lineKindOf(int fd, LineKind* kind);

USHORT lineReadTimeoutCs(int fd);
USHORT lineWriteTimeoutCs(int fd);
// Descriptors beyond the table keep the defaults; storing for them is a no-op.
void setLineTimeouts(int fd, USHORT readCs, USHORT writeCs);

// True when the last call this thread made on a line was a write to fd that
// took every byte and that could only have succeeded with the other end
// open (a pty slave is hung up, and fails every write, once its master
// closes). The answer is given once: the carrier query that follows such a
// write needs no call of its own, and any later one asks the kernel again.
bool takeOpenProof(int fd);

// Forgets what the table holds for a descriptor that is being closed.
void forgetLine(int fd);

}  // namespace platform

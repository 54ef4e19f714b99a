// Per-descriptor settings of the caller's line, shared by the file calls and
// the serial controls. Internal to the platform layer: nothing above it needs
// to know how a line is told apart from a file or how its time-outs are kept.
#pragma once

#include "platform/os2types.h"

namespace platform {

constexpr USHORT defaultLineTimeoutCs = 150;  // hundredths of a second, both ways

// A character device, a socket or a FIFO is a line: read and written with
// time-outs. Anything else is a file. Writes to the screen (handles 1 and 2)
// are always complete, blocking writes.
enum class LineKind { notALine, terminal, socket, fifo };

USHORT lineReadTimeoutCs(int fd);
USHORT lineWriteTimeoutCs(int fd);
// Descriptors beyond the table keep the defaults; storing for them is a no-op.
void setLineTimeouts(int fd, USHORT readCs, USHORT writeCs);

// Forgets what the table holds for a descriptor that is being closed.
void forgetLine(int fd);

}  // namespace platform

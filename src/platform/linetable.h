// Per-descriptor settings of the caller's line, shared by the file calls and
// the serial controls. Internal to the platform layer: nothing above it needs
// to know how a line is told apart from a file or how its time-outs are kept.
#pragma once

#include "platform/os2types.h"

namespace platform {

constexpr USHORT defaultLineTimeoutCs = 150;  // hundredths of a second, both ways

enum class LineKind { notALine, terminal, socket, fifo };

// What kind of line the descriptor is. The screen (handle 1) counts as a line
// only for reading; writes to it are complete blocking writes.
LineKind lineKind(int fd);

USHORT lineReadTimeoutCs(int fd);
USHORT lineWriteTimeoutCs(int fd);
// Descriptors beyond the table keep the defaults; storing for them is a no-op.
void setLineTimeouts(int fd, USHORT readCs, USHORT writeCs);

// Forgets what the table holds for a descriptor that is being closed.
void forgetLine(int fd);

}  // namespace platform

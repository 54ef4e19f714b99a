// Serial-line controls (category IOCTL_ASYNC) over termios. The caller's line
// may be a real serial tty, a pseudo-terminal or a socket: the line format,
// handshake and flow settings apply where termios does, the time-outs apply to
// every kind, and carrier (DCD) is the modem signal on a real serial device,
// else "the other end is still open".
#pragma once

#include "platform/os2types.h"

constexpr ULONG IOCTL_ASYNC = 0x0001;
constexpr ULONG ASYNC_SETLINECTRL = 0x0042;
constexpr ULONG ASYNC_SETDCBINFO = 0x0053;
constexpr ULONG ASYNC_GETMODEMINPUT = 0x0067;
constexpr ULONG ASYNC_GETDCBINFO = 0x0073;

constexpr BYTE DCD_ON = 0x80;  // modem input signals: data carrier detect

#pragma pack(push, 1)
struct LINECONTROL {
    BYTE bDataBits;
    BYTE bParity;    // 0 none
    BYTE bStopBits;  // 0 one stop bit
};

struct DCBINFO {
    USHORT usWriteTimeout;  // hundredths of a second
    USHORT usReadTimeout;   // hundredths of a second
    BYTE fbCtlHndShake;     // bits 0-1 DTR mode (01 on), bit 3 CTS output handshake
    BYTE fbFlowReplace;     // bit 0/1 XON/XOFF transmit/receive, bits 6-7 RTS mode
    BYTE fbTimeout;         // bits 1-2 read time-out mode: 10 = wait for something
    BYTE bErrorReplacementChar;
    BYTE bBreakReplacementChar;
    BYTE bXONChar;
    BYTE bXOFFChar;
};
#pragma pack(pop)
static_assert(sizeof(LINECONTROL) == 3);
static_assert(sizeof(DCBINFO) == 11);

// parmLength/dataLength are in/out like the original call; either may be null.
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmMax,
                   ULONG* parmLength, void* data, ULONG dataMax, ULONG* dataLength);

// The window size a terminal line (a pseudo-terminal, say) has been given:
// 0 with rows and columns filled when it has one (0 x 0 is none), 1 when it
// has none or the line is no terminal.
int lineWindowSize(HFILE line, USHORT* rows, USHORT* cols);

// What the caller's line is, as far as its speed goes: a serial device (a
// tty with modem lines, however it came), a pseudo-terminal's slave, a
// socket, or anything else (a FIFO, a file, a handle that isn't open).
enum class LineDevice { serialDevice, pseudoTerminal, socket, other };
LineDevice lineDeviceOf(HFILE line);

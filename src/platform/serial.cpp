// Serial-line controls over termios and the modem-control ioctls. A line
// that is a pty or a socket has no modem: its "carrier" is the other end
// still being open, and only the time-outs of the control block apply to it.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exitlist.h"
#include "platform/linetable.h"

namespace {

constexpr BYTE dtrModeMask = 0x03;
constexpr BYTE dtrOn = 0x01;
constexpr BYTE ctsOutputHandshake = 0x08;
constexpr BYTE xonXoffTransmit = 0x01;
constexpr BYTE xonXoffReceive = 0x02;
constexpr BYTE rtsOn = 0x40;
constexpr BYTE rtsHandshake = 0x80;
constexpr BYTE waitForSomething = 0x04;
// Modem input bits besides DCD.
constexpr BYTE ctsOn = 0x10;
constexpr BYTE dsrOn = 0x20;
constexpr BYTE ringIndicator = 0x40;

int tcsetattrRetrying(int fd, const termios& settings) {
    int rc;
    do {
        rc = tcsetattr(fd, TCSANOW, &settings);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

APIRET setLineControl(int fd, bool terminal, const LINECONTROL& line) {
    if (line.bDataBits < 5 || line.bDataBits > 8 || line.bParity > 4 || line.bStopBits > 2) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!terminal) return NO_ERROR;
    termios t;
    if (tcgetattr(fd, &t) != 0) return ERROR_GEN_FAILURE;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag = (t.c_cflag & ~CSIZE) | sizes[line.bDataBits - 5];
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR | CSTOPB);
    switch (line.bParity) {
        case 1:  // odd
            t.c_cflag |= PARENB | PARODD;
            break;
        case 2:  // even
            t.c_cflag |= PARENB;
            break;
        case 3:  // mark
            t.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 4:  // space
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (line.bStopBits != 0) t.c_cflag |= CSTOPB;  // 1.5 and 2 both become two
    return tcsetattrRetrying(fd, t) == 0 ? NO_ERROR : ERROR_GEN_FAILURE;
}

APIRET getDcb(int fd, bool terminal, DCBINFO* dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->usWriteTimeout = platform::lineWriteTimeoutCs(fd);
    dcb->usReadTimeout = platform::lineReadTimeoutCs(fd);
    dcb->fbTimeout = waitForSomething;  // what every line read does
    dcb->bXONChar = 0x11;
    dcb->bXOFFChar = 0x13;
    dcb->fbCtlHndShake = dtrOn;
    dcb->fbFlowReplace = rtsOn;
    if (!terminal) return NO_ERROR;
    termios t;
    if (tcgetattr(fd, &t) != 0) return ERROR_GEN_FAILURE;
    int modem = 0;
    // A pty has no modem lines; its DTR counts as on.
    if (ioctl(fd, TIOCMGET, &modem) == 0 && !(modem & TIOCM_DTR)) dcb->fbCtlHndShake = 0;
    if (t.c_cflag & CRTSCTS) {
        dcb->fbCtlHndShake |= ctsOutputHandshake;
        dcb->fbFlowReplace = rtsHandshake;
    }
    if (t.c_iflag & IXON) dcb->fbFlowReplace |= xonXoffTransmit;
    if (t.c_iflag & IXOFF) dcb->fbFlowReplace |= xonXoffReceive;
    dcb->bXONChar = t.c_cc[VSTART];
    dcb->bXOFFChar = t.c_cc[VSTOP];
    return NO_ERROR;
}

APIRET setDcb(int fd, bool terminal, const DCBINFO& dcb) {
    platform::setLineTimeouts(fd, dcb.usReadTimeout, dcb.usWriteTimeout);
    if (!terminal) return NO_ERROR;
    termios t;
    if (tcgetattr(fd, &t) != 0) return ERROR_GEN_FAILURE;
    // Raw bytes both ways: the door relays binary data and does its own
    // echo and CR handling. The bit rate and line format stay as they are.
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IXON | IXOFF);
    t.c_iflag &= ~IUCLC;
    if (dcb.fbFlowReplace & xonXoffTransmit) t.c_iflag |= IXON;
    if (dcb.fbFlowReplace & xonXoffReceive) t.c_iflag |= IXOFF;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD;
    if (dcb.fbCtlHndShake & ctsOutputHandshake) {
        t.c_cflag |= CRTSCTS;
    } else {
        t.c_cflag &= ~CRTSCTS;
    }
    // Reads poll first and then take what is there from a non-blocking
    // description; VMIN 1 makes a read of 0 bytes mean a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattrRetrying(fd, t) != 0) return ERROR_GEN_FAILURE;
    if ((dcb.fbCtlHndShake & dtrModeMask) == dtrOn) {
        // A pty has no DTR to raise. DTR is never dropped here: on a modem
        // line that would hang the caller up.
        int bits = TIOCM_DTR;
        ioctl(fd, TIOCMBIS, &bits);
    }
    return NO_ERROR;
}

// Asked after every write to the caller's line, so it makes as few calls as it
// can: a device that isn't a tty refuses TIOCMGET just as isatty would have; a
// pty slave isn't asked at all, and right after a whole write to it, which
// could only succeed with its master open, nothing is asked.
APIRET getModemInput(int fd, platform::LineKind kind, BYTE* signals) {
    *signals = 0;
    if (kind == platform::LineKind::ptySlave && platform::takeOpenProof(fd)) {
        *signals = DCD_ON;
        return NO_ERROR;
    }
    if (kind == platform::LineKind::terminal) {
        int modem = 0;
        if (ioctl(fd, TIOCMGET, &modem) == 0) {
            if (modem & TIOCM_CAR) *signals |= DCD_ON;
            if (modem & TIOCM_CTS) *signals |= ctsOn;
            if (modem & TIOCM_DSR) *signals |= dsrOn;
            if (modem & TIOCM_RNG) *signals |= ringIndicator;
            return NO_ERROR;
        }
        if (errno == EIO) return NO_ERROR;  // the line was hung up
    }
    // No modem lines (pty, socket, FIFO): carrier while the other end is open.
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (p.revents & POLLNVAL)) return ERROR_INVALID_HANDLE;
    if (!(p.revents & (POLLHUP | POLLERR | POLLRDHUP))) *signals = DCD_ON;
    return NO_ERROR;
}

}  // namespace

APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, void* parm, ULONG parmMax,
                   ULONG* parmLength, void* data, ULONG dataMax, ULONG* dataLength) {
    PlatformCall call;
    if (category != IOCTL_ASYNC) return ERROR_INVALID_PARAMETER;
    platform::LineKind kind;
    if (handle == 0 || handle > 0x7FFFFFFF || !platform::lineKindOf(int(handle), &kind)) {
        return ERROR_INVALID_HANDLE;
    }
    int fd = int(handle);
    if (kind == platform::LineKind::notALine) {
        return ERROR_INVALID_HANDLE;  // a plain file has no line to control
    }
    if (function == ASYNC_GETMODEMINPUT) {
        if (!data || dataMax < 1) return ERROR_INVALID_PARAMETER;
        BYTE signals;
        APIRET rc = getModemInput(fd, kind, &signals);
        if (rc != NO_ERROR) return rc;
        *static_cast<BYTE*>(data) = signals;
        if (dataLength) *dataLength = 1;
        return NO_ERROR;
    }
    bool terminal = isatty(fd) != 0;
    switch (function) {
        case ASYNC_SETLINECTRL: {
            if (!parm || parmMax < sizeof(LINECONTROL)) return ERROR_INVALID_PARAMETER;
            LINECONTROL line;
            std::memcpy(&line, parm, sizeof line);
            if (parmLength) *parmLength = sizeof line;
            return setLineControl(fd, terminal, line);
        }
        case ASYNC_GETDCBINFO: {
            if (!data || dataMax < sizeof(DCBINFO)) return ERROR_INVALID_PARAMETER;
            DCBINFO dcb;
            APIRET rc = getDcb(fd, terminal, &dcb);
            if (rc != NO_ERROR) return rc;
            std::memcpy(data, &dcb, sizeof dcb);
            if (dataLength) *dataLength = sizeof dcb;
            return NO_ERROR;
        }
        case ASYNC_SETDCBINFO: {
            if (!parm || parmMax < sizeof(DCBINFO)) return ERROR_INVALID_PARAMETER;
            DCBINFO dcb;
            std::memcpy(&dcb, parm, sizeof dcb);
            if (parmLength) *parmLength = sizeof dcb;
            return setDcb(fd, terminal, dcb);
        }
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

int lineWindowSize(HFILE line, USHORT* rows, USHORT* cols) {
    PlatformCall call;  // the signal thread asks while the run may be ending
    winsize size{};
    if (ioctl(int(line), TIOCGWINSZ, &size) != 0 || (size.ws_row == 0 && size.ws_col == 0)) {
        return 1;
    }
    *rows = size.ws_row;
    *cols = size.ws_col;
    return 0;
}

LineDevice lineDeviceOf(HFILE line) {
    PlatformCall call;
    platform::LineKind kind;
    if (line == 0 || line > 0x7FFFFFFF || !platform::lineKindOf(int(line), &kind)) {
        return LineDevice::other;
    }
    switch (kind) {
        case platform::LineKind::terminal:
            return LineDevice::serialDevice;
        case platform::LineKind::ptySlave:
            return LineDevice::pseudoTerminal;
        case platform::LineKind::socket:
            return LineDevice::socket;
        default:
            return LineDevice::other;
    }
}

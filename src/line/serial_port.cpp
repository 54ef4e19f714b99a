// The caller's serial line: opening it by number or taking over the BBS's
// handle, setting its format, time-outs and flow control, and watching its
// carrier.
#include "line/serial_port.h"

#include <cstring>

#include "config/options.h"
#include "line/caller_output.h"
#include "platform/stream_socket.h"

namespace {

constexpr uint16_t portTimeout = 150;       // hundredths of a second, reads and writes
constexpr BYTE openedHandshake = 0x09;      // DTR on, CTS output handshake
constexpr BYTE flowKeepMask = 0xC0;         // keep the RTS mode, drop XON/XOFF and replacements
constexpr BYTE timeoutKeepMask = 0xF8;      // keep the buffering bits
constexpr BYTE timeoutWaitForSome = 0x04;   // a read returns once one byte is there
constexpr int carrierMessageWaitMs = 3000;  // longest wait for another thread's "Carrier lost."
constexpr uint16_t maxComPort = 99;

// Takes every output slot that holds the port out of the outputs, so what is
// said next reaches the screen and the capture log only.
void dropPortFromOutputs(Relay& r) {
    const HFILE port = r.portHandle;
    for (std::atomic<HFILE>& slot : r.outHandles) {
        HFILE expected = port;
        slot.compare_exchange_strong(expected, 0);
    }
}

}  // namespace

void RelayBase::makePortName() {
    portName[0] = 'C';
    portName[1] = 'O';
    portName[2] = 'M';
    // openPort only builds names for 1 to 99; a larger number is cut to what
    // the six places hold rather than written past them.
    char digits[12];
    const int count = formatDecimal(digits, comPort, 0);
    int length = 3;
    for (int i = 0; i < count && length < int(sizeof portName) - 1; ++i) {
        portName[length++] = digits[i];
    }
    portName[length] = '\0';
}

namespace {

// Why a line that was opened can't be used, for the sysop's line: it takes
// no serial settings, so it is no serial port. O=l would only hide that (the
// door would then run on a line whose carrier nobody checks), so the cure
// named is the device: the one C= opens, or the descriptor handed over.
void noSerialLine(RelayBase& r) {
    if (r.portIsOpen == 0) {
        char number[12];
        number[formatDecimal(number, r.comPort, 0)] = '\0';
        char device[12];
        device[formatDecimal(device, r.comPort - 1u, 0)] = '\0';
        int length = copyText(r.portFault, "COM");
        length += copyText(r.portFault + length, number);
        length += copyText(r.portFault + length, " is no working serial port (VARNEL_COM");
        length += copyText(r.portFault + length, number);
        length += copyText(r.portFault + length, " names its device, else /dev/ttyS");
        length += copyText(r.portFault + length, device);
        copyText(r.portFault + length, ")");
    } else {
        copyText(r.portFault,
                 "the caller's line takes no serial settings (not a serial port, terminal or "
                 "socket)");
    }
}

}  // namespace

int RelayBase::openPort() {
    Relay& r = static_cast<Relay&>(*this);
    if (portHandle == 0 && comPort == 0) return 0;
    if (portHandle == 0) portIsOpen = 0;

    // A handed-over line (H=, a drop file) must be a descriptor the door was
    // started with: a number that isn't open would be taken by the next file
    // or socket the door opens, which would then serve as the caller's line.
    if (portIsOpen != 0 && callerConnectedBack == 0 && !isHandedOverHandle(portHandle)) {
        char number[12];
        number[formatDecimal(number, portHandle, 0)] = '\0';
        portHandle = 0;
        int length = copyText(portFault, "the caller's line, handle ");
        length += copyText(portFault + length, number);
        copyText(portFault + length, ", is not open");
        say(r, "The caller's line, handle ");
        say(r, number);
        say(r, ", is not open.\r\n");
        return 1;
    }

    if (portIsOpen == 0) {
        if (comPort < 1 || comPort > maxComPort) {
            copyText(portFault, "bad com port number (1 to 99)");
            say(r, "Bad com port number.\r\n");
            return 1;
        }
        makePortName();
        HFILE handle = 0;
        ULONG action = 0;
        const APIRET rc =
            DosOpen(portName, &handle, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                    OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
        if (rc != NO_ERROR) {
            int length = copyText(portFault, "can't open ");
            length += copyText(portFault + length, portName);
            if (rc == ERROR_TOO_MANY_HANDLES) copyText(portFault + length, ": too many open files");
            say(r, rc == ERROR_TOO_MANY_HANDLES ? "Can't open serial port: Too many open files.\r\n"
                                                : "Can't open serial port.\r\n");
            return 1;
        }
        portHandle = handle;
        if (!noPortControl) {
            LINECONTROL line{8, 0, 0};
            ULONG parmLength = sizeof line;
            if (DosDevIOCtl(portHandle, IOCTL_ASYNC, ASYNC_SETLINECTRL, &line, sizeof line,
                            &parmLength, nullptr, 0, nullptr) != NO_ERROR) {
                noSerialLine(*this);
                say(r, "Can't initialise serial port.\r\n");
                return 1;
            }
        }
    }

    if (!noPortControl) {
        // The driver exchanges the 11-byte block in a 12-byte packet.
        BYTE packet[12] = {};
        ULONG dataLength = sizeof packet;
        if (DosDevIOCtl(portHandle, IOCTL_ASYNC, ASYNC_GETDCBINFO, nullptr, 0, nullptr, packet,
                        sizeof packet, &dataLength) != NO_ERROR) {
            noSerialLine(*this);
            say(r, "Can't initialise serial port.\r\n");
            return 1;
        }
        DCBINFO dcb;
        std::memcpy(&dcb, packet, sizeof dcb);
        dcb.fbTimeout = BYTE((dcb.fbTimeout & timeoutKeepMask) | timeoutWaitForSome);
        dcb.fbFlowReplace = BYTE(dcb.fbFlowReplace & flowKeepMask);
        dcb.usWriteTimeout = portTimeout;
        dcb.usReadTimeout = portTimeout;
        // A handed-over port keeps the handshaking the BBS chose.
        if (portIsOpen == 0) dcb.fbCtlHndShake = openedHandshake;
        std::memcpy(packet, &dcb, sizeof dcb);
        ULONG parmLength = sizeof packet;
        if (DosDevIOCtl(portHandle, IOCTL_ASYNC, ASYNC_SETDCBINFO, packet, sizeof packet,
                        &parmLength, nullptr, 0, nullptr) != NO_ERROR) {
            noSerialLine(*this);
            say(r, "Can't initialise serial port.\r\n");
            return 1;
        }
    }

    // A caller on a TCP connection (a telnet BBS's socket) who vanishes
    // without a word is noticed like a host that does (tcpip.h).
    watchCallerConnection(portHandle);
    outHandles[0] = portHandle.load();
    return 0;
}

int checkCarrier(Relay& r, uint8_t threadCode) {
    const HFILE port = r.portHandle;
    if (port == 0) return 1;
    if (r.noPortControl) return 0;

    BYTE signals = 0;
    ULONG dataLength = sizeof signals;
    const APIRET rc = DosDevIOCtl(port, IOCTL_ASYNC, ASYNC_GETMODEMINPUT, nullptr, 0, nullptr,
                                  &signals, sizeof signals, &dataLength);
    if (rc == ERROR_BROKEN_PIPE) {
        carrierLost(r, threadCode);
        return 1;
    }
    if (rc != NO_ERROR) {
        if (r.closingDown != 0) {
            // The exit handler's statistics line: the line just leaves the
            // outputs; the run's ending is told already.
            dropPortFromOutputs(r);
            return 1;
        }
        // Saying this through the port would check the carrier again after the
        // write and fail the same way; with the port out of the outputs the
        // message goes to the screen and capture log and cannot recurse.
        dropPortFromOutputs(r);
        say(r, "Error in getting serial port status.\r\n");
        stop(r, exitSerialPort, threadCode);
        return 1;
    }
    if (signals & DCD_ON) return 0;

    carrierLost(r, threadCode);
    return 1;
}

void carrierLost(Relay& r, uint8_t threadCode) {
    // Several threads may notice the hang-up at once (the serial input thread,
    // a writer to the line, the hang-up signal). One says the message; the
    // others wait until it has been said, so the caller's screen and capture
    // log get it once and no other thread's stop can come first with a code
    // of its own.
    std::atomic<int>& announcing = r.carrierLostState;
    if (r.closingDown != 0) {
        // Found while the exit handler writes the statistics line: not how
        // the run ended, so nothing is said or recorded; the line just
        // leaves the outputs.
        dropPortFromOutputs(r);
        return;
    }
    int expected = 0;
    if (announcing.compare_exchange_strong(expected, 1)) {
        dropPortFromOutputs(r);
        say(r, "Carrier lost.\r\n");
        announcing = 2;
    } else {
        dropPortFromOutputs(r);
        // Once the process is ending the announcing thread is parked (or
        // about to be) and will never finish: no point waiting for it.
        for (int waitedMs = 0;
             announcing == 1 && waitedMs < carrierMessageWaitMs && !processEnding(); ++waitedMs) {
            DosSleep(1);
        }
    }
    stop(r, exitCarrierLost, threadCode);
}

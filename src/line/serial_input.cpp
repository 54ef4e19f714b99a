// The serial input thread: polls the caller's line, answers a telnet caller's
// client and sends what the caller typed down the road of typed keys
// (line/typed_keys.h).
#include "line/serial_input.h"

#include "line/caller_output.h"
#include "line/serial_port.h"
#include "net/host_kind.h"
#include "net/telnet.h"

namespace {

constexpr uint32_t firstLastCount = relayBufferSize;  // the first read waits portSleepMs
constexpr ULONG hostSendWaitMs = 1500;  // between carrier checks while the host doesn't read

// Between slices of a block the host doesn't take, and while another sender
// has the host: this thread is the only one that watches the caller's line,
// so it makes sure the caller is still there.
int stillSending(Relay& r) {
    if (r.running == 0) return 1;
    return r.ready && checkCarrier(r, threadComm) != 0 ? 1 : 0;
}

int serialSendFailed(Relay& r) {
    say(r, "Error sending from serial input thread.\r\n");
    stop(r, exitSerialPort, threadComm);
    return 1;
}

constexpr HostSendRules serialSendRules{hostSendWaitMs, stillSending, serialSendFailed};

// The caller's keys: UTF-8 when "O=u" says so, an Enter that may come as
// CR LF, the echo as typed; a failed echo ends this thread with exit code 5.
constexpr KeySource lineKeys{.sendRules = serialSendRules,
                             .echoFailedExit = exitOutput,
                             .thread = threadComm,
                             .charsetApplies = true,
                             .enterMayBringLf = true,
                             .echoAsSent = false};

}  // namespace

int tellHostOfCaller(Relay& r) {
    uint8_t owed[hostTerminalReplyMax];
    const char* name = nullptr;
    const uint32_t length =
        r.hostTerminal.callerChanged(r.callerTerminal, monotonicMs(), owed, &name);
    if (length == 0) return 0;
    if (name != nullptr && r.debugHandle != 0 && traceTerminalType(r, name) != 0) {
        say(r, r.msgDebugWriteError);
        stop(r, exitOutput, threadComm);
        return 1;
    }
    // Queued behind what the receive loop has queued, so a report never
    // overtakes the agreement it follows.
    if (r.hostSender.sendReply(r, owed, length) != 0) return serialSendFailed(r);
    return 0;
}

int callerSizeChanged(Relay& r, uint16_t rows, uint16_t cols) {
    noteCallerSize(r, rows, cols);
    const HostHandler& host = *r.handler.load();
    return host.windowChanged != nullptr ? host.windowChanged(r) : tellHostOfCaller(r);
}

int takeTyped(Relay& r, LineConverter& converter, CallerTelnet* telnet, uint8_t* in, uint32_t n,
              uint8_t* echo) {
    // Everything the read gives the host, data and commands in the order they
    // came, in as few sends as the line's block size allows.
    TypedBatch out(r, lineKeys, converter, r.serialOutBuf, echo);
    if (telnet == nullptr) {
        if (out.keys(in, n, false) != 0) return 1;
        return out.finish();
    }
    // The caller's client: its commands are answered and taken out here, so
    // only data goes on to the host and the echo. The data is never longer
    // than what was decoded, so it is decoded in place; the read is taken in
    // pieces where a command for the host stands between data or the client
    // changed its mode. The host gets the whole read at the end (in blocks
    // of the line's size), its commands in their places.
    for (uint32_t at = 0; at < n;) {
        uint8_t replies[callerRepliesMax(lineReadMax)];
        // The mode the data of this piece was sent in: a piece ends where
        // the client's mode changes.
        const bool callerNvt = !telnet->callerBinary();
        const uint32_t piece = n - at < lineReadMax ? n - at : lineReadMax;
        const CallerDecoded decoded = telnet->decode(in + at, piece, in + at, replies);
        if (decoded.replyCount != 0 && toCallerLine(r, replies, decoded.replyCount) != 0) return 1;
        noteCallerTerminal(r, *telnet, decoded);
        // The host hears of a new size as its kind tells it, after what the
        // read's earlier pieces gave it.
        if (decoded.sizeReported &&
            (out.sendNow() != 0 ||
             callerSizeChanged(r, telnet->reportedRows(), telnet->reportedCols()) != 0)) {
            return 1;
        }
        if (decoded.dataCount != 0 && out.keys(in + at, decoded.dataCount, callerNvt) != 0) {
            return 1;
        }
        if (decoded.command != 0 && out.command(decoded.command) != 0) return 1;
        at += decoded.consumed;
    }
    return out.finish();
}

void awaitCallerTerminal(Relay& r, ULONG waitMs) {
    if (r.callerTelnet == 0 || r.portHandle == 0) return;
    CallerTelnet& telnet = callerTelnetMachine();
    const uint64_t end = monotonicMs() + waitMs;
    while (r.running != 0 &&
           (r.callerTerminal.typeExpected != 0 || r.callerTerminal.sizeExpected != 0)) {
        const uint64_t now = monotonicMs();
        if (now >= end) return;
        uint8_t b = 0;
        ULONG got = 0;
        const APIRET rc = readWithin(r.portHandle, &b, 1, &got, ULONG(end - now));
        // A line that fails is the serial input thread's to report.
        if (rc != NO_ERROR && rc != ERROR_MORE_DATA) return;
        if (got == 0) continue;
        uint8_t data[1];
        uint8_t replies[callerRepliesMax(1)];
        const CallerDecoded decoded = telnet.decode(&b, 1, data, replies);
        if (decoded.replyCount != 0 && toCallerLine(r, replies, decoded.replyCount) != 0) return;
        noteCallerTerminal(r, telnet, decoded);
        if (decoded.dataCount != 0) {
            r.earlyTyped = data[0];
            r.earlyTypedKind = 1;
            return;
        }
        if (decoded.command != 0) {
            r.earlyTyped = decoded.command;
            r.earlyTypedKind = 2;
            return;
        }
    }
}

void serialThreadMain(void* relayPointer) {
    Relay& r = *static_cast<Relay*>(relayPointer);
    const HFILE port = r.portHandle;
    uint8_t* const in = r.serialInBuf;
    LineConverter converter;
    const LinePacing pacing = r.pacing;
    converter.blockSize = pacing.hostBlock;
    uint8_t echo[2 * lineReadMax];  // an Enter is echoed as CR LF
    CallerTelnet& telnet = callerTelnetMachine();
    uint32_t lastCount = firstLastCount;

    // What the caller typed while the door waited for its terminal: the
    // host's, whatever key it is (it came before the caller heard of an
    // escape key).
    if (r.earlyTypedKind != 0) {
        TypedBatch early(r, lineKeys, converter, r.serialOutBuf, echo, false);
        const int failed = r.earlyTypedKind == 1
                               ? early.keys(&r.earlyTyped, 1, !telnet.callerBinary())
                               : early.command(r.earlyTyped);
        if (failed != 0 || early.sendNow() != 0) return;
    }

    for (;;) {
        if (r.running == 0) return;
        // A modem's pace: the pause lets the next read find more. On a
        // faster line the read itself waits, until a byte comes or the
        // line's read time-out passes, so the carrier and the end of the run
        // are still seen that often.
        if (pacing.pauses && lastCount < r.smallRead) {
            DosSleep(r.idleSleepMs);
        } else if (pacing.pauses && lastCount != pacing.lineRead) {
            DosSleep(r.portSleepMs);
        }
        if (r.running == 0) return;
        if (r.ready && checkCarrier(r, threadComm) != 0) return;

        ULONG count = 0;
        const APIRET rc = DosRead(port, in, pacing.lineRead, &count);
        if (rc == ERROR_BROKEN_PIPE) {
            // The read fails once the caller has hung up, before DCD is seen to drop.
            carrierLost(r, threadComm);
            return;
        }
        if (rc != NO_ERROR && rc != ERROR_MORE_DATA) {
            say(r, "Error in reading from serial port.\r\n");
            stop(r, exitSerialPort, threadComm);
            return;
        }
        if (count > pacing.lineRead) count = pacing.lineRead;

        // The pause before the next read goes by what the line delivered,
        // telnet commands included.
        lastCount = count != 0 ? count : 1;
        CallerTelnet* const client = r.callerTelnet != 0 ? &telnet : nullptr;
        if (count != 0 && takeTyped(r, converter, client, in, count, echo) != 0) return;
        // The host may be owed news of the caller's terminal: an answer that
        // waited for the caller's client, or a new window size.
        if (tellHostOfCaller(r) != 0) return;
    }
}

int startSerialInput(Relay& r) {
    if (r.portHandle == 0) return 0;
    if (beginThread(serialThreadMain, threadStackSize, &r) == static_cast<TID>(-1)) {
        say(r, "Can't create Serial input thread.\r\n");
        stop(r, exitResources, threadMain);
        return 1;
    }
    return 0;
}

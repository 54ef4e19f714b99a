// Everything that reaches the caller: the local screen (optionally through
// the screen filter), the caller's line with pacing and carrier checks, and
// the capture log, in that order.
#include "line/caller_output.h"

#include <cstring>
#include <mutex>

#include "line/charset.h"
#include "line/serial_port.h"
#include "platform/os2.h"
#include "supervise/logs.h"
#include "supervise/recording.h"

namespace {

constexpr uint8_t bel = 0x07;
constexpr uint8_t esc = 0x1B;
constexpr HFILE screenHandle = 1;  // standard output
// A screen that takes nothing is waited for in slices this long, so that a
// writer notices the relay stopped meanwhile (as the line's write loop does).
constexpr ULONG screenWaitSliceMs = 500;

// The filter is shared by every thread that writes to the caller. Only the
// filter pass is locked: it makes no platform call, so a thread that the
// process end parks inside a write never holds the lock the exit handler's
// statistics line needs.
constinit ScreenFilter screenFilter;
constinit std::mutex screenFilterLock;

bool isDigit(uint8_t b) {
    return b >= '0' && b <= '9';
}

}  // namespace

unsigned filterScreen(ScreenFilter& filter, const uint8_t* in, unsigned n, uint8_t* out) {
    unsigned length = 0;
    // Ends the candidate with b and lets all of it through unchanged.
    auto release = [&](uint8_t b) {
        std::memcpy(out + length, filter.pendingSeq, filter.pendingLen);
        length += filter.pendingLen;
        out[length++] = b;
        filter.pendingLen = 0;
        filter.filterState = 0;
    };
    auto discard = [&] {
        filter.pendingLen = 0;
        filter.filterState = 0;
    };
    auto hold = [&](uint8_t b, uint8_t next) {
        filter.pendingSeq[filter.pendingLen++] = b;
        filter.filterState = next;
    };

    for (unsigned i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (b == bel) continue;  // dropped in every state, the state unchanged
        switch (filter.filterState) {
            case 0:
                if (b == esc) {
                    filter.pendingLen = 0;
                    hold(b, 1);
                } else {
                    out[length++] = b;
                }
                break;
            case 1:
                if (b == '>') {
                    discard();
                } else if (b == '[') {
                    hold(b, 2);
                } else {
                    release(b);
                }
                break;
            case 2:
                if (b == '?') {
                    hold(b, 3);
                } else {
                    release(b);
                }
                break;
            default:
                if (b == 'h' || b == 'l') {
                    discard();
                } else if (isDigit(b) && filter.pendingLen + 2 <= int(filterPendingMax)) {
                    // Room is kept for the final byte: ESC [ ? and twelve digits.
                    hold(b, 3);
                } else {
                    // Anything else ends the candidate, and so does a thirteenth
                    // digit: a sequence that long is not one we remove, so it is
                    // shown as it came rather than overrun pendingSeq.
                    release(b);
                }
                break;
        }
    }
    return length;
}

namespace {

bool refused(const Relay& r) {
    return r.running == 0 && r.ready == 1;
}

// Writes count bytes to the handle in slot (the line or the capture log),
// pacing a slow line and checking the carrier after each write to it. 0, or 1
// once the relay has stopped.
int writeSlot(Relay& r, std::atomic<HFILE>& slot, const uint8_t* data, uint32_t count) {
    uint32_t written = 0;
    while (written < count) {
        // Read afresh for every write: a carrier check on another thread may
        // have taken the line out, and a cleared slot is not written again.
        const HFILE handle = slot;
        if (handle == 0) return refused(r) ? 1 : 0;
        const bool isPort = handle == r.portHandle;
        ULONG actual = 0;
        const APIRET rc = DosWrite(handle, data + written, count - written, &actual);
        if (rc != NO_ERROR) {
            if (rc == ERROR_BROKEN_PIPE && isPort) {
                // The caller hung up: report it as such, not as a failed write.
                carrierLost(r, threadAny);
            } else if (&slot == &r.outHandles[1]) {
                // The capture log (a full disk): named on the screen and in
                // the other logs, and out of the outputs from now on.
                logWriteFailed(r, slot, exitOutput, threadAny);
            } else {
                stop(r, exitOutput, threadAny);
            }
            return 1;
        }
        if (refused(r)) return 1;
        if (isPort && r.ready == 1 && checkCarrier(r, threadAny) != 0) return 1;
        // While the process ends each write gets one try, bounded by the
        // line's write time-out; what it didn't take is dropped, so a caller
        // who stopped reading can't keep the door from ending.
        if (processEnding()) return 0;
        written += actual < count - written ? actual : count - written;
        if (actual == 0) {
            DosSleep(r.stallSleepMs);
        } else if (written < count) {
            DosSleep(r.portSleepMs);
        }
    }
    return 0;
}

// The screen takes every byte: it is waited for as long as the relay runs.
// Once it has stopped a writer gives up on a full screen, and while the
// process ends one bounded try is all it gets (the rest is dropped, not an
// error). 0, or 1 once the relay has stopped.
int writeScreen(Relay& r, const uint8_t* data, ULONG count) {
    ULONG done = 0;
    for (;;) {
        ULONG actual = 0;
        const APIRET rc =
            writeWithin(screenHandle, data + done, count - done, &actual, screenWaitSliceMs);
        if (rc != NO_ERROR) {
            stop(r, exitOutput, threadAny);
            return 1;
        }
        done += actual;
        if (done >= count || processEnding()) return 0;
        if (refused(r)) return 1;
    }
}

// A line that speaks telnet carries data blocks and the door's telnet replies
// from several threads; each goes out whole under this lock, so a reply never
// lands inside a block. The thread that ends the process only tries the lock:
// a thread parked for good inside a write may hold it, and the statistics
// line must not wait for it. Recursive, because a carrier loss noticed under
// the lock says its message from the same thread (the line is out of the
// outputs by then, so nothing is written to it).
constinit std::recursive_mutex callerLineLock;
constinit CallerTelnet callerLineMachine;

class CallerLineGuard {
public:
    CallerLineGuard() {
        if (processEnding()) {
            locked_ = callerLineLock.try_lock();
        } else {
            callerLineLock.lock();
            locked_ = true;
        }
    }
    ~CallerLineGuard() {
        if (locked_) callerLineLock.unlock();
    }
    CallerLineGuard(const CallerLineGuard&) = delete;
    CallerLineGuard& operator=(const CallerLineGuard&) = delete;

private:
    bool locked_ = false;
};

// Our offers, once, before anything else reaches the line. Under the lock.
int sendOffersOnce(Relay& r) {
    if (r.callerOffersSent.exchange(1) != 0) return 0;
    uint8_t offers[callerOffersMax];
    const uint32_t length = callerLineMachine.start(r.ansiCaller != 0, offers);
    // The offers ask for the client's type and size: both are on their way.
    r.callerTerminal.typeExpected = 1;
    r.callerTerminal.sizeExpected = 1;
    return writeSlot(r, r.outHandles[0], offers, length);
}

// Bytes to a line that speaks telnet, as one unit: data with every 0xFF
// doubled, or (escapeData false) telnet commands as they are.
int writeTelnetLine(Relay& r, const uint8_t* data, uint32_t count, bool escapeData) {
    CallerLineGuard guard;
    if (sendOffersOnce(r) != 0) return 1;
    if (!escapeData) return writeSlot(r, r.outHandles[0], data, count);
    uint8_t escaped[2 * relayBufferMax];
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = count - done < relayBufferMax ? count - done : relayBufferMax;
        const uint32_t length = CallerTelnet::escape(data + done, piece, escaped);
        if (writeSlot(r, r.outHandles[0], escaped, length) != 0) return 1;
        done += piece;
    }
    return 0;
}

// To the screen, the line and the capture log, as the caller's terminal
// takes it; in bytesToCaller unless `counted` is false.
int toCallerAsIs(Relay& r, const void* bytes, uint32_t count, bool counted = true) {
    const auto* data = static_cast<const uint8_t*>(bytes);

    if (refused(r)) return 1;

    // A destination that fails stops the relay, and the gate then keeps the
    // block from the rest. Only while the exit handler writes the statistics
    // line does nothing stop: the other destinations still get the line.
    int failed = 0;
    if (r.displayOn) {
        // Callers pass at most one relay buffer; anything longer is shown in
        // pieces of that size so the filter's working buffer cannot overflow.
        uint32_t done = 0;
        do {
            const uint32_t piece = count - done < relayBufferMax ? count - done : relayBufferMax;
            const uint8_t* shown = data + done;
            ULONG shownCount = piece;
            uint8_t filtered[filterBufferSize];
            if (r.filterQueries) {
                std::lock_guard<std::mutex> guard(screenFilterLock);
                shownCount = filterScreen(screenFilter, shown, piece, filtered);
                shown = filtered;
            }
            if (writeScreen(r, shown, shownCount) != 0) {
                failed = 1;
                break;
            }
            done += piece;
        } while (done < count);
    }

    if (refused(r)) return 1;

    // The count is of data: the doubled 0xFF of a telnet line is protocol.
    if (counted) r.bytesToCaller += count;
    if (count == 0) return failed;

    if (r.callerTelnet != 0 && r.outHandles[0] != 0) {
        if (writeTelnetLine(r, data, count, true) != 0) failed = 1;
    } else if (writeSlot(r, r.outHandles[0], data, count) != 0) {
        failed = 1;
    }
    if (refused(r)) return 1;
    if (writeSlot(r, r.outHandles[1], data, count) != 0) failed = 1;
    // The recordings hold what the capture log holds, each block timed.
    if (recordToCaller(r, data, count) != 0) failed = 1;
    return failed;
}

}  // namespace

int toCaller(Relay& r, const void* bytes, uint32_t count) {
    if (r.utf8Caller == 0) return toCallerAsIs(r, bytes, count);
    // A UTF-8 terminal: the host's CP437 (and the echo of the caller's typing,
    // which is CP437 by now) is converted here, so the screen, the line, the
    // capture log and the count all see what the caller sees. The door's own
    // messages are ASCII and pass unchanged; the raw log is written before.
    const auto* data = static_cast<const uint8_t*>(bytes);
    uint32_t done = 0;
    do {
        const uint32_t piece = count - done < relayBufferMax ? count - done : relayBufferMax;
        uint8_t utf8[utf8PerCp437Max * relayBufferMax];
        const uint32_t length = cp437ToUtf8(data + done, piece, utf8);
        if (toCallerAsIs(r, utf8, length) != 0) return 1;
        done += piece;
    } while (done < count);
    return 0;
}

int toCallerLine(Relay& r, const uint8_t* bytes, uint32_t count) {
    if (refused(r)) return 1;
    if (count == 0 || r.callerTelnet == 0 || r.outHandles[0] == 0) return 0;
    return writeTelnetLine(r, bytes, count, false);
}

int startCallerTelnet(Relay& r) {
    if (r.callerTelnet == 0 || r.outHandles[0] == 0) return 0;
    return writeTelnetLine(r, nullptr, 0, false);
}

CallerTelnet& callerTelnetMachine() {
    return callerLineMachine;
}

void noteCallerTerminal(Relay& r, const CallerTelnet& machine, const CallerDecoded& decoded) {
    if (decoded.typeReported) r.callerTerminal.setType(machine.reportedType());
    if (decoded.sizeReported) noteCallerSize(r, machine.reportedRows(), machine.reportedCols());
    r.callerTerminal.typeExpected = machine.typeExpected() ? 1 : 0;
    r.callerTerminal.sizeExpected = machine.sizeExpected() ? 1 : 0;
}

void noteCallerSize(Relay& r, uint16_t rows, uint16_t columns) {
    r.callerTerminal.setSize(rows, columns);
    recordCallerSize(r, rows, columns);
}

int say(Relay& r, const char* text) {
    return toCaller(r, text, std::strlen(text));
}

int sayUncounted(Relay& r, const char* text) {
    // ASCII: the same for a UTF-8 caller, so no conversion.
    return toCallerAsIs(r, text, uint32_t(std::strlen(text)), false);
}

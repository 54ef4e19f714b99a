// Everything that reaches the caller: the local screen (optionally through
// the screen filter), the caller's line with pacing and carrier checks, and
// the capture log, in that order.
#include "line/caller_output.h"

#include <cstring>
#include <mutex>

#include "line/serial_port.h"

namespace {

constexpr uint8_t bel = 0x07;
constexpr uint8_t esc = 0x1B;
constexpr HFILE screenHandle = 1;  // standard output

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

int toCaller(Relay& r, const void* bytes, uint32_t count) {
    const auto* data = static_cast<const uint8_t*>(bytes);
    auto refused = [&r] { return r.running == 0 && r.ready == 1; };

    if (refused()) return 1;

    if (r.displayOn) {
        // Callers pass at most one relay buffer; anything longer is shown in
        // pieces of that size so the filter's working buffer cannot overflow.
        uint32_t done = 0;
        do {
            const uint32_t piece = count - done < relayBufferSize ? count - done : relayBufferSize;
            const uint8_t* shown = data + done;
            ULONG shownCount = piece;
            uint8_t filtered[filterBufferSize];
            if (r.filterQueries) {
                std::lock_guard<std::mutex> guard(screenFilterLock);
                shownCount = filterScreen(screenFilter, shown, piece, filtered);
                shown = filtered;
            }
            ULONG actual = 0;
            const APIRET rc = DosWrite(screenHandle, shown, shownCount, &actual);
            if (rc != NO_ERROR || actual < shownCount) {
                stop(r, exitOutput, threadAny);
                return 1;
            }
            done += piece;
        } while (done < count);
    }

    if (refused()) return 1;

    r.bytesToCaller += count;
    if (count == 0) return 0;

    for (std::atomic<HFILE>& slot : r.outHandles) {
        uint32_t written = 0;
        while (written < count) {
            // Read afresh for every write: a carrier check on another thread may
            // have taken the line out, and a cleared slot is not written again.
            const HFILE handle = slot;
            if (handle == 0) {
                if (refused()) return 1;
                break;
            }
            const bool isPort = handle == r.portHandle;
            ULONG actual = 0;
            const APIRET rc = DosWrite(handle, data + written, count - written, &actual);
            if (rc != NO_ERROR) {
                if (rc == ERROR_BROKEN_PIPE && isPort) {
                    // The caller hung up: report it as such, not as a failed write.
                    carrierLost(r, threadAny);
                } else {
                    stop(r, exitOutput, threadAny);
                }
                return 1;
            }
            if (refused()) return 1;
            if (isPort && r.ready == 1 && checkCarrier(r, threadAny) != 0) return 1;
            written += actual < count - written ? actual : count - written;
            if (actual == 0) {
                DosSleep(r.stallSleepMs);
            } else if (written < count) {
                DosSleep(r.portSleepMs);
            }
        }
    }
    return 0;
}

int say(Relay& r, const char* text) {
    return toCaller(r, text, std::strlen(text));
}

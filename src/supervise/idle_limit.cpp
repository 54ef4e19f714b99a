// The idle limit: the moment of the last data either way, kept in the relay,
// and a thread that sleeps until the warning or the end is due and looks
// again whether anything came meanwhile.
#include "supervise/idle_limit.h"

#include <cstring>

#include "core/relay.h"
#include "line/caller_output.h"
#include "platform/os2.h"
#include "supervise/logs.h"
#include "supervise/time_limit.h"

namespace {

constexpr uint64_t minuteMs = 60000;
constexpr char idleWarning[] = "No activity: 1 minute to go.\r\n";
constexpr char idleExceeded[] = "Your idle time limit has been exceeded.  Please call again.\r\n";

// The warning to the caller, then to the debug file. 0, or 1 when a write
// failed and the relay has been stopped (as the time limit's warning does).
int warn(Relay& r) {
    if (say(r, idleWarning) != 0) {
        say(r, r.msgDisplayError);
        stop(r, exitOutput, threadTimer);
        return 1;
    }
    if (r.debugHandle == 0) return 0;
    ULONG written = 0;
    const ULONG length = ULONG(sizeof idleWarning - 1);
    if (DosWrite(r.debugHandle, idleWarning, length, &written) != NO_ERROR || written != length) {
        return logWriteFailed(r, r.debugHandle, exitResources, threadTimer);
    }
    return 0;
}

}  // namespace

void noteActivity(Relay& r) {
    if (r.idleLimitMinutes != 0) r.lastActivityMs = waitClockMs();
}

void idleThreadMain(void* relayPointer) {
    Relay& r = *static_cast<Relay*>(relayPointer);
    const uint32_t minutes =
        r.idleLimitMinutes < maxIdleMinutes ? r.idleLimitMinutes : maxIdleMinutes;
    const uint64_t limitMs = minutes * minuteMs;
    const uint64_t warnAtMs = minutes > 1 ? limitMs - minuteMs : limitMs;
    // The last activity the warning was given after: one warning per pause.
    uint64_t warnedAfter = ~uint64_t(0);

    for (;;) {
        if (r.running == 0) return;
        const uint64_t last = r.lastActivityMs;
        const uint64_t now = waitClockMs();
        const uint64_t idle = now > last ? now - last : 0;
        if (idle >= limitMs) {
            endForLimit(r, idleExceeded, StopCause::idleLimit);
            return;
        }
        uint64_t due = limitMs;
        if (warnAtMs < limitMs && warnedAfter != last) {
            if (idle >= warnAtMs) {
                if (warn(r) != 0) return;
                warnedAfter = last;
            } else {
                due = warnAtMs;
            }
        }
        // Until the next moment that matters, had nothing come meanwhile; at
        // most a day, so the wait fits DosSleep.
        DosSleep(ULONG(due - idle));
    }
}

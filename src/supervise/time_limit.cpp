// The caller's time limit: a thread that sleeps until five minutes before the
// end, warns the caller, sleeps out the rest and ends the relay with exit
// code 0. It also notes in the debug file the priority it got and both moments.
#include "supervise/time_limit.h"

#include <cstring>
#include <string>

#include "config/options.h"
#include "core/relay.h"
#include "line/caller_output.h"
#include "platform/os2.h"
#include "supervise/logs.h"

namespace {

constexpr ULONG minuteMs = 60000;
constexpr uint32_t warningMinutes = warningMs / minuteMs;

// One write to the debug file; 1 when it failed or was short.
int writeDebug(Relay& r, const char* text, ULONG length) {
    ULONG written = 0;
    const APIRET rc = DosWrite(r.debugHandle, text, length, &written);
    return rc != NO_ERROR || written != length ? 1 : 0;
}

int writeDebug(Relay& r, const char* text) {
    return writeDebug(r, text, static_cast<ULONG>(std::strlen(text)));
}

// The debug file's note of the priority the timer runs at after its request,
// so that a sysop can see whether the limits granted to the door took effect:
// "Timer priority: real-time 1.\r\n" or "Timer priority: nice -1.\r\n".
int formatPriorityLine(char* line, const ThreadPriority& now) {
    int length = copyText(line, "Timer priority: ");
    length += copyText(line + length, now.realTime ? "real-time " : "nice ");
    if (now.level < 0) line[length++] = '-';
    const int level = now.level < 0 ? -now.level : now.level;
    length += formatDecimal(line + length, static_cast<uint32_t>(level), 0);
    length += copyText(line + length, ".\r\n");
    return length;
}

}  // namespace

void timerThreadMain(void* relayPointer) {
    Relay& r = *static_cast<Relay*>(relayPointer);
    uint32_t minutes = r.timeLimitMinutes;

    // The limit must hold even when the relay keeps the other threads busy,
    // but it holds at an ordinary priority too: a door that may not raise
    // itself (an ordinary account) goes on quietly, and only a refusal for
    // some other reason is worth telling the caller. Neither write's outcome
    // matters here; a debug file that fails shows at its next line.
    if (DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0) != NO_ERROR) {
        say(r, r.msgPriorityError);
        if (r.debugHandle != 0) writeDebug(r, r.msgPriorityError);
    } else if (r.debugHandle != 0) {
        const ThreadPriority now = currentThreadPriority();
        char line[64];
        if (now.error == 0) writeDebug(r, line, static_cast<ULONG>(formatPriorityLine(line, now)));
    }

    // One day at most; this also keeps every wait in milliseconds inside 32 bits.
    if (minutes > maxLimitMinutes) minutes = maxLimitMinutes;

    if (minutes > warningMinutes) {
        DosSleep(minutes * minuteMs - warningMs);
        // Both writes are made even if the first fails.
        int failed = toCaller(r, "5", 1);
        failed |= say(r, r.msgMinutesToGo);
        if (failed != 0) {
            say(r, r.msgDisplayError);
            stop(r, exitOutput, threadTimer);
            return;
        }
        minutes = warningMinutes;
    }

    if (r.debugHandle != 0 && minutes == warningMinutes) {
        // One write: the receive loop writes to the debug file too.
        const std::string line = std::string("5") + r.msgMinutesToGo;
        if (writeDebug(r, line.c_str(), ULONG(line.size())) != 0) {
            logWriteFailed(r, r.debugHandle, exitResources, threadTimer);
            return;
        }
    }

    DosSleep(minutes * minuteMs);
    // The caller used up the time.
    endForLimit(r, r.msgTimeExceeded, StopCause::timeLimit);
}

void endForLimit(Relay& r, const char* message, StopCause cause) {
    const int sayFailed = say(r, message);
    if (r.debugHandle != 0 && writeDebug(r, message) != 0) {
        logWriteFailed(r, r.debugHandle, exitResources, threadTimer);
        return;
    }
    if (sayFailed != 0) {
        say(r, r.msgDisplayError);
        stop(r, exitOutput, threadTimer);
        return;
    }
    stop(r, exitNormal, threadTimer, cause);
}

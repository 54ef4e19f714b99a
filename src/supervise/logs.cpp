// The three log files (capture, raw receive, debug): opened from their options
// during start-up, given a closing line that says how the run ended and closed
// at process end. Also the statistics line shown when the run is over.
#include "supervise/logs.h"

#include <cstring>

#include "config/options.h"
#include "line/caller_output.h"
#include "platform/os2.h"
#include "supervise/recording.h"

namespace {

// Denying other writers makes a log file one door's alone: a second door, or
// this door under a second option, naming the same file is refused.
constexpr ULONG logOpenMode = OPEN_FLAGS_SEQUENTIAL | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY;
constexpr int maxDayDiff = 365;
// How long the screen may take over the message that names a failed log when
// the caller's session isn't shown there (O=c).
constexpr ULONG screenMessageWaitMs = 1500;
constexpr int32_t secondsPerDay = 86400;

const char* const threadNames[] = {"main", "keyboard", "comm", "timer", "NA"};
constexpr char callerLeftLine[] = "The caller left the host with the escape key.\r\n";

const char* errorKind(uint8_t exitCode) {
    switch (exitCode) {
        case exitNetwork:
            return "Socket";
        case exitSerialPort:
            return "Serial";
        case exitOutput:
            return "Display";
        case exitKeyboard:
            return "Keyboard";
        default:
            return "Unknown";
    }
}

bool isLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int monthLength(unsigned month, unsigned year) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;  // no such month: counts for nothing
    if (month == 2 && isLeapYear(year)) return 29;
    return lengths[month - 1];
}

// A byte rate with two truncated decimals: "12.05". The product is taken in
// 64 bits so that even 2^32 - 1 bytes cannot overflow it.
int formatRate(char* out, uint32_t bytes, int32_t seconds) {
    const uint64_t hundredths =
        static_cast<uint64_t>(bytes) * 100u / static_cast<uint64_t>(seconds);
    int pos = formatDecimal(out, static_cast<uint32_t>(hundredths / 100u), 0);
    out[pos++] = '.';
    pos += formatDecimal(out + pos, static_cast<uint32_t>(hundredths % 100u), 2);
    return pos;
}

// Where the name of the log held in handle is kept (Relay::logNames).
const char** nameSlot(Relay& r, const std::atomic<HFILE>& handle) {
    if (&handle == &r.rawLogHandle) return &r.logNames[0];
    if (&handle == &r.outHandles[1]) return &r.logNames[1];
    if (&handle == &r.debugHandle) return &r.logNames[2];
    if (&handle == &r.recording.ttyrecHandle) return &r.logNames[3];
    if (&handle == &r.recording.castHandle) return &r.logNames[4];
    return nullptr;
}

const char* kindOf(const Relay& r, const std::atomic<HFILE>& handle) {
    if (&handle == &r.debugHandle) return "debug";
    if (&handle == &r.rawLogHandle) return "raw log";
    if (&handle == &r.recording.ttyrecHandle) return "ttyrec";
    if (&handle == &r.recording.castHandle) return "asciicast";
    return "log";
}

// Writes the line and closes the log held in handle; the handle reads 0
// afterwards so nothing can reuse the number.
void closeOne(std::atomic<HFILE>& handle, const char* line, ULONG length) {
    const HFILE h = handle.exchange(0);
    if (h == 0) return;
    ULONG written = 0;
    DosWrite(h, line, length, &written);
    DosClose(h);
}

}  // namespace

const char* logOpenFailure(APIRET rc) {
    switch (rc) {
        case ERROR_SHARING_VIOLATION:
            return "another door (or another option of this one) has it open";
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            return "its folder does not exist (or it is a FIFO nobody reads)";
        case ERROR_ACCESS_DENIED:
            return "permission denied (or it is a folder)";
        case ERROR_TOO_MANY_HANDLES:
            return "too many open files";
        case openRefusedLink:
            return "it is a symbolic link (name the file itself)";
        default:
            return "it can't be opened at once (a FIFO nobody reads, a device, ...)";
    }
}

int openLog(const char* key, std::atomic<HFILE>& handle, const char* kind, Relay& r,
            OptionSources& sources) {
    const char* name = takeOption(key, sources);
    if (name == nullptr) return 0;
    const bool append = *name == '+';
    if (append) ++name;
    if (*name == '\0') return 0;
    return openLogFile(key, name, append, handle, kind, r);
}

int openLogFile(const char* key, const char* name, bool append, std::atomic<HFILE>& handle,
                const char* kind, Relay& r) {
    const ULONG openFlags = append ? OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS
                                   : OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
    HFILE opened = 0;
    ULONG action = 0;
    // The open never waits (a FIFO nobody reads, a device without carrier):
    // what can't be opened at once is refused like any other failed open.
    // A log holds what the caller saw and typed: a new one is its owner's
    // alone, and a symbolic link (which another account could have put in
    // the log's folder, aimed at any file the door may write) is refused.
    const APIRET rc = openPrivateFile(name, &opened, &action, openFlags, logOpenMode);
    if (rc != NO_ERROR) {
        tellSysop({key, append ? "+" : "", name, ": can't open the ", kind,
                   " file: ", logOpenFailure(rc)});
        say(r, "Can't open ");
        say(r, kind);
        say(r, " file \"");
        say(r, name);
        say(r, rc == ERROR_TOO_MANY_HANDLES ? "\": Too many open files.\r\n" : "\"\r\n");
        return 1;
    }
    if (const char** slot = nameSlot(r, handle)) *slot = name;
    // Each write lands at the end as one piece, even after someone else
    // (a sysop's script, say) appended to the file while the door ran.
    appendAlways(opened);
    if (append) {
        ULONG position = 0;
        DosSetFilePtr(opened, 0, FILE_END, &position);
    }
    handle = opened;
    return 0;
}

int dayDiff(const DATETIME& later, const DATETIME& earlier) {
    const unsigned laterYear = later.year;
    const unsigned laterMonth = later.month;
    // A clock set back (across a new year, say) must not be counted forward
    // through the months: count the other way and give a negative result.
    if (laterYear < earlier.year || (laterYear == earlier.year && laterMonth < earlier.month))
        return -dayDiff(earlier, later);
    if (laterYear > earlier.year + 1u ||
        (laterYear == earlier.year + 1u && laterMonth >= earlier.month))
        return maxDayDiff;

    int sum = 0;
    unsigned year = earlier.year;
    unsigned month = earlier.month;
    // The explicit year test ends the count even for a month out of range.
    while (year < laterYear || (year == laterYear && month < laterMonth)) {
        sum += monthLength(month, year);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return sum + later.day - earlier.day;
}

int formatStatsLine(char* buffer, uint32_t toCaller, uint32_t fromCaller, int32_t seconds) {
    if (seconds < 1) {
        buffer[0] = '\0';
        return 0;
    }
    int pos = copyText(buffer, "TD=");
    pos += formatDecimal(buffer + pos, toCaller, 0);
    pos += copyText(buffer + pos, ", TCPS=");
    pos += formatRate(buffer + pos, toCaller, seconds);
    pos += copyText(buffer + pos, ", RD=");
    pos += formatDecimal(buffer + pos, fromCaller, 0);
    pos += copyText(buffer + pos, ", RCPS=");
    pos += formatRate(buffer + pos, fromCaller, seconds);
    pos += copyText(buffer + pos, ", Time=");

    const uint32_t days = static_cast<uint32_t>(seconds / secondsPerDay);
    const uint32_t hours = static_cast<uint32_t>(seconds / 3600 % 24);
    const uint32_t minutes = static_cast<uint32_t>(seconds / 60 % 60);
    if (days != 0) {
        pos += formatDecimal(buffer + pos, days, 0);
        pos += copyText(buffer + pos, "D:");
    }
    if (days != 0 || hours != 0) {
        pos += formatDecimal(buffer + pos, hours, 0);
        pos += copyText(buffer + pos, "H:");
    }
    pos += formatDecimal(buffer + pos, minutes, 0);
    pos += copyText(buffer + pos, "M:");
    pos += formatDecimal(buffer + pos, static_cast<uint32_t>(seconds % 60), 0);
    pos += copyText(buffer + pos, "S\r\n");
    return pos;
}

int32_t secondsSince(const DATETIME& start) {
    DATETIME now{};
    DosGetDateTime(&now);
    const int32_t days = dayDiff(now, start);
    return ((days * 24 + now.hours - start.hours) * 60 + now.minutes - start.minutes) * 60 +
           now.seconds - start.seconds;
}

int Relay::formatStats(char* buffer) {
    return formatStatsLine(buffer, bytesToCaller, bytesFromCaller, secondsSince(startTime));
}

int formatClosingLine(char* buffer, uint8_t exitCode, uint8_t endingThread) {
    if (exitCode <= exitCarrierLost) return copyText(buffer, "Log file closed normally.\r\n");
    int pos = copyText(buffer, errorKind(exitCode));
    pos += copyText(buffer + pos, " error in thread ");
    pos += copyText(buffer + pos, endingThread <= threadAny ? threadNames[endingThread] : "NA");
    pos += copyText(buffer + pos, " log file closed.\r\n");
    return pos;
}

int closeLogs(Relay& r) {
    // Nothing more goes to or comes from the caller's line. The line itself
    // is left open: a handed-over port belongs to the BBS, which goes on
    // using it after the door.
    r.outHandles[0] = 0;
    r.portHandle = 0;

    char line[64];
    const ULONG length = static_cast<ULONG>(formatClosingLine(line, r.exitCode, r.endingThread));
    closeOne(r.outHandles[1], line, length);
    // An exit code 0 that the caller chose: the debug log says so before
    // its closing line.
    if (r.stopCause == StopCause::callerLeft) {
        if (const HFILE debug = r.debugHandle; debug != 0) {
            ULONG written = 0;
            DosWrite(debug, callerLeftLine, sizeof callerLeftLine - 1, &written);
        }
    }
    closeOne(r.debugHandle, line, length);
    closeOne(r.rawLogHandle, line, length);
    closeRecordings(r);

    if (r.socketOpen.exchange(0)) r.transport.load()->shutDown(r.socket);
    return 0;
}

int logWriteFailed(Relay& r, std::atomic<HFILE>& handle, uint8_t exitCode, uint8_t threadCode) {
    // While the exit handler runs, a log that can't take the statistics line
    // or its closing line changes nothing: the ending is told already.
    if (r.closingDown != 0) return 1;

    // Out of the outputs at once, so the message can't land in it (nor fail
    // there again). The descriptor stays open until the process ends: other
    // threads may still hold its number for a write, and a closed number
    // could be handed to the next file opened.
    const HFILE failed = handle.exchange(0);
    if (failed != 0 && r.running != 0) {
        const char** slot = nameSlot(r, handle);
        const char* name = slot != nullptr ? *slot : nullptr;
        const char* pieces[] = {"Can't write to ",
                                kindOf(r, handle),
                                " file",
                                name != nullptr ? " \"" : "",
                                name != nullptr ? name : "",
                                name != nullptr ? "\".\r\n" : ".\r\n"};
        // To the caller and the screen (also with O=c: the sysop must learn
        // which file failed), the capture log among them, and into the other
        // logs. Those writes may fail in turn; the first failure is the story.
        const bool screenToo = r.displayOn == 0;
        for (const char* piece : pieces) {
            const ULONG length = static_cast<ULONG>(std::strlen(piece));
            if (length == 0) continue;
            say(r, piece);
            ULONG written = 0;
            if (screenToo) writeWithin(1, piece, length, &written, screenMessageWaitMs);
            for (std::atomic<HFILE>* other : {&r.debugHandle, &r.rawLogHandle}) {
                if (const HFILE h = *other; h != 0) DosWrite(h, piece, length, &written);
            }
        }
    }
    stop(r, exitCode, threadCode);
    return 1;
}

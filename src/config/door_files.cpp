// The BBS drop files. Only the caller's port, graphics mode and (DORINFO1.DEF)
// remaining minutes are used; every other line is read and skipped. Lines are
// read in pieces of at most doorLineSize - 1 characters, so no line of any
// length can overrun the buffer; a longer line simply counts as several.
#include "config/door_files.h"

#include "config/options.h"
#include "line/caller_output.h"

namespace {

constexpr int dorinfoPortLine = 4;
constexpr int dorinfoGraphicsLine = 10;
constexpr int dorinfoMinutesLine = 12;
constexpr int doorSysPortLine = 1;
constexpr int doorSysGraphicsLine = 20;

// Reads lines until line `last` is in `line`; `current` is the number of the
// line already held. 0, or 1 after the doorfile message when the file ends
// first.
int readUpTo(Relay& r, TextFile* file, char* line, int& current, int last) {
    while (current < last) {
        if (readTextLine(file, line, doorLineSize) != 0) {
            say(r, r.msgDoorFileError);
            return 1;
        }
        ++current;
    }
    return 0;
}

// The port line's "com<n>", already past any blanks the format allows. The
// number is a handle the BBS passed on open, as with "H="; 0 means a local
// caller. 0, or 1 (with a message where the format calls for one).
int takePortLine(Relay& r, const char* text) {
    const char* rest = matchPrefix(text, "com");
    if (rest == nullptr) return 1;  // not a COM line: refused without a message
    uint32_t handle = 0;
    const char* end = nullptr;
    if (parseUnsigned(rest, &handle, &end) != 0) {
        say(r, r.msgDoorFileError);
        return 1;
    }
    r.portHandle = handle;
    if (handle != 0 && r.openPort() != 0) return 1;
    return 0;
}

}  // namespace

int readDorinfo(Relay& r, TextFile* file) {
    char line[doorLineSize];
    int current = 0;

    if (readUpTo(r, file, line, current, dorinfoPortLine) != 0) return 1;
    if (r.portHandle == 0) {
        const char* text = line;
        while (*text == ' ' || *text == '\t') ++text;
        if (takePortLine(r, text) != 0) return 1;
    }

    if (readUpTo(r, file, line, current, dorinfoGraphicsLine) != 0) return 1;
    int32_t graphics = 0;
    const char* end = nullptr;
    if (parseSigned(line, &graphics, &end) != 0) {
        say(r, r.msgDoorFileError);
        return 1;
    }
    r.ansiCaller = graphics;

    // Line 12 is always read, so a short file fails even when "T=" gave the
    // time; it is examined only when no time limit was set.
    if (readUpTo(r, file, line, current, dorinfoMinutesLine) != 0) return 1;
    if (r.timeLimitMinutes == 0 && parseUnsigned(line, &r.timeLimitMinutes, &end) != 0) {
        say(r, r.msgDoorFileError);
        return 1;
    }
    return 0;
}

int readDoorSys(Relay& r, TextFile* file) {
    char line[doorLineSize];
    int current = 0;

    if (readUpTo(r, file, line, current, doorSysPortLine) != 0) return 1;
    // Unlike DORINFO1.DEF, no blanks are allowed before "COM".
    if (r.portHandle == 0 && takePortLine(r, line) != 0) return 1;

    if (readUpTo(r, file, line, current, doorSysGraphicsLine) != 0) return 1;
    r.ansiCaller = matchPrefix(line, "GR") != nullptr ? 1 : 0;
    return 0;
}

// The BBS drop files. The caller's port, graphics mode and (DORINFO1.DEF,
// DOOR32.SYS) remaining minutes are used; the caller's names, bit rate and
// (DOOR.SYS) screen length are kept for an rlogin host, the node (DOOR.SYS,
// DOOR32.SYS) for the call log; every other line is
// read and skipped. A line keeps at most its first doorLineSize - 1
// characters, so no line of any length can overrun the buffer, and a longer
// one is still one line: every field after it stays on its own line.
#include "config/door_files.h"

#include <cstring>

#include "config/options.h"
#include "line/caller_output.h"
#include "platform/stream_socket.h"

static_assert(callerNameSize == doorLineSize, "a name is kept as a whole drop-file line");

namespace {

constexpr int dorinfoPortLine = 4;
constexpr int dorinfoBitRateLine = 5;
constexpr int dorinfoFirstNameLine = 7;
constexpr int dorinfoLastNameLine = 8;
constexpr int dorinfoGraphicsLine = 10;
constexpr int dorinfoMinutesLine = 12;
constexpr int doorSysPortLine = 1;
constexpr int doorSysBitRateLine = 2;
constexpr int doorSysNodeLine = 4;
constexpr int doorSysNameLine = 10;
constexpr int doorSysGraphicsLine = 20;
constexpr int doorSysScreenLine = 21;  // optional, as the lines after it
constexpr int doorSysAliasLine = 36;
constexpr int door32CommTypeLine = 1;
constexpr int door32HandleLine = 2;
constexpr int door32BitRateLine = 3;
constexpr int door32RealNameLine = 6;
constexpr int door32AliasLine = 7;
constexpr int door32MinutesLine = 9;
constexpr int door32EmulationLine = 10;
constexpr int door32NodeLine = 11;          // optional
constexpr HFILE firstHandedOverHandle = 3;  // 0 means "no line", 1 and 2 are the screen

// DOOR32.SYS comm types.
constexpr uint32_t commLocal = 0;
[[maybe_unused]] constexpr uint32_t commSerial = 1;  // any type but the other two
constexpr uint32_t commTelnet = 2;

// Records where and why a file was refused (when the caller asked); 1.
int refusedAt(DoorFileFault* fault, int line, const char* what) {
    if (fault != nullptr) *fault = DoorFileFault{line, what};
    return 1;
}

// Reads lines until line `last` is in `line`; `current` is the number of the
// line already held. 0, or 1 after the doorfile message when the file ends
// first.
int readUpTo(Relay& r, TextFile* file, char* line, int& current, int last, DoorFileFault* fault) {
    while (current < last) {
        if (readTextLine(file, line, doorLineSize) != 0) {
            say(r, r.msgDoorFileError);
            return refusedAt(fault, current + 1, "missing (the file ends before it)");
        }
        ++current;
    }
    return 0;
}

// The port line's "com<n>", already past any blanks the format allows. The
// number is a handle the BBS passed on open, as with "H="; 0 means a local
// caller. 0, or 1 (with a message where the format calls for one).
int takePortLine(Relay& r, const char* text, int lineNumber, DoorFileFault* fault) {
    const char* rest = matchPrefix(text, "com");
    // Not a COM line: refused without a message to the caller.
    if (rest == nullptr) return refusedAt(fault, lineNumber, "not a COM<n> line");
    uint32_t handle = 0;
    const char* end = nullptr;
    if (parseUnsigned(rest, &handle, &end) != 0) {
        say(r, r.msgDoorFileError);
        return refusedAt(fault, lineNumber, "no number after COM");
    }
    r.portHandle = handle;
    if (handle != 0 && r.openPort() != 0) return refusedAt(fault, lineNumber, r.portFault);
    return 0;
}

// One DOOR32.SYS line without its line end and the blanks around it, copied
// into value (doorLineSize bytes).
void trimmedLine(const char* line, char* value) {
    while (*line == ' ' || *line == '\t') ++line;
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t' ||
                          line[length - 1] == '\r' || line[length - 1] == '\n')) {
        --length;
    }
    std::memcpy(value, line, length);
    value[length] = '\0';
}

// The whole value as an unsigned decimal number.
bool wholeNumber(const char* value, uint32_t* number) {
    const char* end = nullptr;
    return parseUnsigned(value, number, &end) == 0 && *end == '\0';
}

// The number a line begins with (after blanks): a bit rate such as
// "19200 BAUD,N,8,1", or a screen length. 0 when there is none.
uint32_t leadingNumber(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    uint32_t number = 0;
    const char* end = nullptr;
    return parseUnsigned(line, &number, &end) == 0 ? number : 0;
}

// Joins two name parts with one blank; a part that is empty is left out.
void joinNames(const char* first, const char* last, char* out) {
    char firstPart[doorLineSize];
    char lastPart[doorLineSize];
    trimmedLine(first, firstPart);
    trimmedLine(last, lastPart);
    size_t length = std::strlen(firstPart);
    std::memcpy(out, firstPart, length);
    if (length != 0 && lastPart[0] != '\0' && length < callerNameSize - 1) out[length++] = ' ';
    const size_t rest = std::strlen(lastPart);
    const size_t room = callerNameSize - 1 - length;
    std::memcpy(out + length, lastPart, rest < room ? rest : room);
    out[length + (rest < room ? rest : room)] = '\0';
}

// Tells the caller "DOOR32.SYS line <n>: <what>." and records the fault; 1.
int door32Failed(Relay& r, DoorFileFault* fault, int line, const char* what) {
    char message[doorLineSize];
    int length = copyText(message, "DOOR32.SYS line ");
    length += formatDecimal(message + length, uint32_t(line), 0);
    length += copyText(message + length, ": ");
    length += copyText(message + length, what);
    copyText(message + length, ".\r\n");
    say(r, message);
    return refusedAt(fault, line, what);
}
}  // namespace

int readDorinfo(Relay& r, TextFile* file, DoorFileFault* fault) {
    char line[doorLineSize];
    int current = 0;

    if (readUpTo(r, file, line, current, dorinfoPortLine, fault) != 0) return 1;
    if (r.portHandle == 0) {
        const char* text = line;
        while (*text == ' ' || *text == '\t') ++text;
        if (takePortLine(r, text, dorinfoPortLine, fault) != 0) return 1;
    }

    // The caller's bit rate and names (net/rlogin.h) on the way to line 10.
    char firstName[doorLineSize] = {};
    while (current < dorinfoGraphicsLine) {
        if (readUpTo(r, file, line, current, current + 1, fault) != 0) return 1;
        if (current == dorinfoBitRateLine) r.callerBitRate = leadingNumber(line);
        if (current == dorinfoFirstNameLine) std::memcpy(firstName, line, sizeof firstName);
        if (current == dorinfoLastNameLine) {
            // DORINFO1.DEF has one name: it is the real name and the alias.
            joinNames(firstName, line, r.callerRealName);
            std::memcpy(r.callerAlias, r.callerRealName, sizeof r.callerAlias);
        }
    }
    int32_t graphics = 0;
    const char* end = nullptr;
    if (parseSigned(line, &graphics, &end) != 0) {
        say(r, r.msgDoorFileError);
        return refusedAt(fault, dorinfoGraphicsLine, "the graphics mode is not a number");
    }
    r.ansiCaller = graphics;

    // Line 12 is always read, so a short file fails even when "T=" gave the
    // time; it is examined only when no time limit was set.
    if (readUpTo(r, file, line, current, dorinfoMinutesLine, fault) != 0) return 1;
    if (r.timeLimitMinutes == 0 && parseUnsigned(line, &r.timeLimitMinutes, &end) != 0) {
        say(r, r.msgDoorFileError);
        return refusedAt(fault, dorinfoMinutesLine, "the minutes left are not a number");
    }
    return 0;
}

int readDoorSys(Relay& r, TextFile* file, DoorFileFault* fault) {
    char line[doorLineSize];
    int current = 0;

    if (readUpTo(r, file, line, current, doorSysPortLine, fault) != 0) return 1;
    // Unlike DORINFO1.DEF, no blanks are allowed before "COM".
    if (r.portHandle == 0 && takePortLine(r, line, doorSysPortLine, fault) != 0) return 1;

    while (current < doorSysGraphicsLine) {
        if (readUpTo(r, file, line, current, current + 1, fault) != 0) return 1;
        if (current == doorSysBitRateLine) r.callerBitRate = leadingNumber(line);
        if (current == doorSysNodeLine) r.callerNode = leadingNumber(line);
        if (current == doorSysNameLine) trimmedLine(line, r.callerRealName);
    }
    r.ansiCaller = matchPrefix(line, "GR") != nullptr ? 1 : 0;

    // The lines after 20 are optional: older files end there, and many
    // have no line 36. The alias is the full name unless line 36 gives one.
    std::memcpy(r.callerAlias, r.callerRealName, sizeof r.callerAlias);
    while (current < doorSysAliasLine && readTextLine(file, line, doorLineSize) == 0) {
        ++current;
        if (current == doorSysScreenLine) r.callerScreenRows = leadingNumber(line);
        if (current == doorSysAliasLine) {
            char alias[doorLineSize];
            trimmedLine(line, alias);
            if (alias[0] != '\0') std::memcpy(r.callerAlias, alias, sizeof r.callerAlias);
        }
    }
    return 0;
}

int readDoor32(Relay& r, TextFile* file, DoorFileFault* fault) {
    char line[doorLineSize];
    char commType[doorLineSize];
    char handleText[doorLineSize];
    char minutesText[doorLineSize];
    char bitRateText[doorLineSize] = {};
    char realName[doorLineSize] = {};
    char alias[doorLineSize] = {};
    int current = 0;
    // Every line the reader needs is read and checked before anything is
    // taken over, so a bad file changes nothing and opens nothing.
    while (current < door32EmulationLine) {
        if (readUpTo(r, file, line, current, current + 1, fault) != 0) return 1;
        if (current == door32CommTypeLine) trimmedLine(line, commType);
        if (current == door32HandleLine) trimmedLine(line, handleText);
        if (current == door32MinutesLine) trimmedLine(line, minutesText);
        if (current == door32BitRateLine) trimmedLine(line, bitRateText);
        if (current == door32RealNameLine) trimmedLine(line, realName);
        if (current == door32AliasLine) trimmedLine(line, alias);
    }
    char emulationText[doorLineSize];
    trimmedLine(line, emulationText);
    // The node, for the call log; older files end before it.
    uint32_t node = 0;
    if (readTextLine(file, line, doorLineSize) == 0) node = leadingNumber(line);
    static_assert(door32NodeLine == door32EmulationLine + 1);

    // The line, only while no port is open yet, as with the other drop files.
    const bool lineNeeded = r.portHandle == 0;
    uint32_t comm = commLocal;
    uint32_t handle = 0;
    if (lineNeeded) {
        if (!wholeNumber(commType, &comm) || comm > commTelnet) {
            return door32Failed(r, fault, door32CommTypeLine, "the comm type must be 0, 1 or 2");
        }
        if (comm != commLocal && !wholeNumber(handleText, &handle)) {
            return door32Failed(r, fault, door32HandleLine, "the handle is not a number");
        }
        if (comm == commTelnet &&
            (handle < firstHandedOverHandle || !isConnectedStreamSocket(handle))) {
            return door32Failed(r, fault, door32HandleLine,
                                "the handle is not a connected socket of 3 or above");
        }
    }
    uint32_t minutes = 0;
    if (r.timeLimitMinutes == 0 && !wholeNumber(minutesText, &minutes)) {
        return door32Failed(r, fault, door32MinutesLine, "the minutes left are not a number");
    }
    uint32_t emulation = 0;
    if (!wholeNumber(emulationText, &emulation)) {
        return door32Failed(r, fault, door32EmulationLine, "the emulation is not a number");
    }

    // The line last of the checks: a handle that isn't open leaves the rest
    // untaken too.
    if (lineNeeded && comm != commLocal) {
        r.portHandle = handle;
        if (comm == commTelnet) r.callerTelnet = 1;
        if (handle != 0 && r.openPort() != 0) {
            r.portHandle = 0;
            r.callerTelnet = 0;
            return refusedAt(fault, door32HandleLine, r.portFault);
        }
    }
    if (r.timeLimitMinutes == 0) r.timeLimitMinutes = minutes;
    r.callerBitRate = leadingNumber(bitRateText);
    r.callerNode = node;
    std::memcpy(r.callerRealName, realName, sizeof r.callerRealName);
    std::memcpy(r.callerAlias, alias, sizeof r.callerAlias);
    // 0 is plain ASCII; ANSI, Avatar, RIP and the rest are all graphics.
    r.ansiCaller = emulation != 0 ? 1 : 0;
    return 0;
}

// The drop-file readers on any file content. The first input byte picks the
// reader (bit 0: DOOR.SYS, bit 3: DOOR32.SYS, else DORINFO1.DEF), whether a
// port was already given (bit 1, as with "H=") and whether a time limit was
// (bit 2, as with "T="); the rest is the file. The result, the fields the
// reader fills and the message it says must match a plain reading of the
// file's lines (below). No port is ever opened: a port handle from the file is
// only recorded (the port is taken as already open and left alone), and while
// one could be recorded the relay refuses output, so no message can reach an
// unrelated descriptor.
#include "config/door_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/stream_socket.h"
#include "support.h"

namespace {

const std::string doorError = "Error reading doorfile.\r\n";

struct Expected {
    int result = 1;
    bool message = false;  // "Error reading doorfile."
    uint32_t port = 0;
    int32_t graphics = 0;
    uint32_t minutes = 0;
    std::string said;  // DOOR32.SYS: the message it says, if any
    int telnet = 0;    // DOOR32.SYS: the line speaks telnet
};

// Lines as the text reader gives them: each line of the file, up to and
// including '\n', cut to its first 1023 bytes (a longer line is still one
// line); what a reader parses ends at the first NUL.
std::vector<std::string> linesOf(const std::string& file) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = file.find('\n', at);
        end = end == std::string::npos ? file.size() : end + 1;
        const std::string line = file.substr(at, std::min(end - at, size_t(doorLineSize - 1)));
        lines.push_back(line.c_str());
        at = end;
    }
    return lines;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool startsWithFolded(const std::string& text, const char* upperPrefix) {
    size_t i = 0;
    for (; upperPrefix[i] != '\0'; ++i) {
        if (i >= text.size() || upper(text[i]) != upperPrefix[i]) return false;
    }
    return true;
}

// Digits from `at`, modulo 2^32; false when there is none.
bool number(const std::string& text, size_t at, uint32_t* value) {
    *value = 0;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        *value = *value * 10u + uint32_t(text[at] - '0');
    }
    return true;
}

// The COM line: "com" in any case, then a number. Sets the message when the
// number is missing; a line that isn't a COM line fails silently.
bool portLine(const std::string& text, Expected& e) {
    if (!startsWithFolded(text, "COM")) return false;
    if (!number(text, 3, &e.port)) {
        e.message = true;
        return false;
    }
    // The number names a descriptor the BBS handed over: one the door wasn't
    // started with is refused (with a message of its own, not the drop-file
    // one).
    return e.port == 0 || isHandedOverHandle(e.port);
}

Expected dorinfo(const std::vector<std::string>& lines, bool portGiven, bool timeGiven) {
    Expected e;
    auto missing = [&](size_t line) {
        if (lines.size() >= line) return false;
        e.message = true;
        return true;
    };
    if (missing(4)) return e;
    if (!portGiven) {
        const std::string& line = lines[3];
        const size_t start = line.find_first_not_of(" \t");
        if (!portLine(start == std::string::npos ? "" : line.substr(start), e)) return e;
    }
    if (missing(10)) return e;
    const std::string& graphics = lines[9];
    const bool negative = !graphics.empty() && graphics[0] == '-';
    uint32_t magnitude = 0;
    if (!number(graphics, negative ? 1 : 0, &magnitude)) {
        e.message = true;
        return e;
    }
    e.graphics = int32_t(negative ? 0u - magnitude : magnitude);
    if (missing(12)) return e;
    if (!timeGiven && !number(lines[11], 0, &e.minutes)) {
        e.message = true;
        return e;
    }
    e.result = 0;
    return e;
}

Expected doorSys(const std::vector<std::string>& lines, bool portGiven) {
    Expected e;
    if (lines.empty()) {
        e.message = true;
        return e;
    }
    if (!portGiven && !portLine(lines[0], e)) return e;
    if (lines.size() < 20) {
        e.message = true;
        return e;
    }
    e.graphics = startsWithFolded(lines[19], "GR") ? 1 : 0;
    e.result = 0;
    return e;
}

// A DOOR32.SYS value: the line without the blanks around it, as a whole
// unsigned number (modulo 2^32, as "H=" takes it).
bool wholeNumber(const std::string& line, uint32_t* value) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const size_t last = line.find_last_not_of(" \t\r\n");
    const std::string text = line.substr(first, last - first + 1);
    return number(text, 0, value) && text.find_first_not_of("0123456789") == std::string::npos;
}

Expected door32(const std::vector<std::string>& lines, bool portGiven, bool timeGiven,
                int connectedSocket, int itsPeer) {
    Expected e;
    auto fail = [&e](const char* text) {
        e.said = text;
        return e;
    };
    if (lines.size() < 10) return fail(doorError.c_str());
    uint32_t comm = 0;
    uint32_t handle = 0;
    if (!portGiven) {
        if (!wholeNumber(lines[0], &comm) || comm > 2) {
            return fail("DOOR32.SYS line 1: the comm type must be 0, 1 or 2.\r\n");
        }
        if (comm != 0 && !wholeNumber(lines[1], &handle)) {
            return fail("DOOR32.SYS line 2: the handle is not a number.\r\n");
        }
        if (comm == 2 && handle != uint32_t(connectedSocket) && handle != uint32_t(itsPeer)) {
            return fail(
                "DOOR32.SYS line 2: the handle is not a connected socket of 3 or above.\r\n");
        }
    }
    if (!timeGiven && !wholeNumber(lines[8], &e.minutes)) {
        return fail("DOOR32.SYS line 9: the minutes left are not a number.\r\n");
    }
    uint32_t emulation = 0;
    if (!wholeNumber(lines[9], &emulation)) {
        return fail("DOOR32.SYS line 10: the emulation is not a number.\r\n");
    }
    // A serial handle must be one the door was started with (a telnet one is
    // the connected socket).
    if (comm == 1 && handle != 0 && !isHandedOverHandle(handle)) return e;
    e.graphics = emulation != 0 ? 1 : 0;
    e.port = comm != 0 ? handle : 0;
    e.telnet = comm == 2 ? 1 : 0;
    e.result = 0;
    return e;
}

struct Files {
    int door = -1;
    int capture = -1;
    int socket = -1;  // the one connected socket a DOOR32.SYS may name
    int peer = -1;
    std::string doorPath;
};

Files& files() {
    static Files f = [] {
        Files made;
        made.door = fuzzsupport::scratchFile("door-file");
        made.capture = fuzzsupport::scratchFile("door-capture");
        made.doorPath = "/proc/self/fd/" + std::to_string(made.door);
        int pair[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        made.socket = fuzzsupport::aboveStandard(pair[0]);
        made.peer = fuzzsupport::aboveStandard(pair[1]);
        return made;
    }();
    return f;
}

constexpr HFILE givenPort = 0x7FFF0000;  // no such descriptor; never written
constexpr uint32_t givenMinutes = 45;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    const bool door32Format = (data[0] & 8) != 0;
    const bool doorSysFormat = !door32Format && (data[0] & 1) != 0;
    const bool portGiven = (data[0] & 2) != 0;
    const bool timeGiven = (data[0] & 4) != 0;
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);

    Files& f = files();
    fuzzsupport::clearFile(f.door);
    FUZZ_CHECK(pwrite(f.door, content.data(), content.size(), 0) == ssize_t(content.size()));
    fuzzsupport::clearFile(f.capture);

    fuzzsupport::quietRelay(relay);
    relay.noPortControl = 1;
    relay.portIsOpen = 1;
    relay.outHandles[1] = HFILE(f.capture);
    relay.portHandle = portGiven ? givenPort : 0;
    relay.timeLimitMinutes = timeGiven ? givenMinutes : 0;
    const int ansiBefore = relay.ansiCaller;
    // A handle read from the file lands in outHandles[0]; refuse all output
    // while that can happen.
    if (!portGiven) relay.running = 0;

    TextFile* file = openTextFile(f.doorPath.c_str());
    FUZZ_CHECK(file != nullptr);
    DoorFileFault fault;
    const int result = door32Format    ? readDoor32(relay, file, &fault)
                       : doorSysFormat ? readDoorSys(relay, file, &fault)
                                       : readDorinfo(relay, file, &fault);
    // A refusal always says where (a line of the file) and why.
    FUZZ_CHECK(result == 0 || (fault.line >= 1 && fault.what != nullptr && fault.what[0] != '\0'));

    // The model sees the descriptors the reader saw: the drop file's own
    // among them, which a COM line may name as well as any other.
    const std::vector<std::string> lines = linesOf(content);
    Expected e = door32Format    ? door32(lines, portGiven, timeGiven, f.socket, f.peer)
                 : doorSysFormat ? doorSys(lines, portGiven)
                                 : dorinfo(lines, portGiven, timeGiven);
    closeTextFile(file);
    if (!door32Format && e.message) e.said = doorError;
    FUZZ_CHECK(result == e.result);
    FUZZ_CHECK(relay.callerTelnet == (result == 0 ? e.telnet : 0));
    const std::string said = fuzzsupport::readFile(f.capture);
    if (portGiven) {
        FUZZ_CHECK(said == e.said);
        FUZZ_CHECK(relay.portHandle == givenPort);
        FUZZ_CHECK(relay.outHandles[0] == 0);
    } else {
        FUZZ_CHECK(said.empty());
    }
    if (result == 0) {
        if (!portGiven) {
            FUZZ_CHECK(relay.portHandle == e.port);
            FUZZ_CHECK(relay.outHandles[0] == e.port);
        }
        FUZZ_CHECK(relay.ansiCaller == e.graphics);
        FUZZ_CHECK(relay.timeLimitMinutes == (timeGiven       ? givenMinutes
                                              : doorSysFormat ? 0
                                                              : e.minutes));
    } else if (doorSysFormat) {
        FUZZ_CHECK(relay.ansiCaller == ansiBefore);  // line 20 is the last step
    } else if (door32Format) {
        // A DOOR32.SYS that fails takes nothing over.
        FUZZ_CHECK(relay.ansiCaller == ansiBefore);
        FUZZ_CHECK(relay.portHandle == (portGiven ? givenPort : 0));
        FUZZ_CHECK(relay.timeLimitMinutes == (timeGiven ? givenMinutes : 0));
    }

    relay.running = 0;
    relay.outHandles[0] = 0;
    relay.outHandles[1] = 0;
    relay.portHandle = 0;
    return 0;
}

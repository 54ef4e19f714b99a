// The call log: the ending word, the JSON line and the shared file; see
// call_log.h.
#include "supervise/call_log.h"

#include <cstdio>
#include <cstring>

#include "line/caller_output.h"
#include "net/host_kind.h"
#include "platform/os2.h"
#include "supervise/logs.h"

namespace {

// Other doors append to the same file: nobody is denied, and each write
// lands at the end whoever wrote last.
constexpr ULONG callLogOpenMode =
    OPEN_FLAGS_SEQUENTIAL | OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY;
constexpr ULONG callLogOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;

// The length of the UTF-8 sequence that starts text (at most 4 bytes), or 0
// when it isn't a well-formed one (overlong forms, surrogates and code
// points past U+10FFFF included).
size_t utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// A JSON string. A byte that is no part of valid UTF-8 (a drop file in
// CP437, say) is taken as the Latin-1 character of that value, so the line
// stays valid and loses no byte.
void putString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else if (c < 0x80) {
            out += char(c);
        } else if (const size_t length = utf8Length(text); length != 0) {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        text.remove_prefix(1);
    }
    out += '"';
}

void putKey(std::string& out, const char* key) {
    out += out.size() == 1 ? "\"" : ",\"";
    out += key;
    out += "\":";
}

void putText(std::string& out, const char* key, std::string_view text, bool known) {
    putKey(out, key);
    if (known) {
        putString(out, text);
    } else {
        out += "null";
    }
}

void putNumber(std::string& out, const char* key, int64_t value, bool known = true) {
    putKey(out, key);
    out += known ? std::to_string(value) : "null";
}

}  // namespace

const char* endingWord(uint8_t exitCode, StopCause cause) {
    switch (cause) {
        case StopCause::timeLimit:
            return "time-limit";
        case StopCause::idleLimit:
            return "idle-limit";
        case StopCause::signal:
            return "signal";
        case StopCause::callerLeft:
            return "left";
        case StopCause::none:
            break;
    }
    switch (exitCode) {
        case exitNormal:
            return "host-closed";
        case exitCarrierLost:
            return "carrier-lost";
        default:
            return "error";
    }
}

std::string formatCallRecord(const CallRecord& record) {
    // The offset from UTC: the record keeps minutes west of it.
    const int offset = -record.start.timezone;
    const int offsetAbs = offset < 0 ? -offset : offset;
    char start[40];
    std::snprintf(start, sizeof start, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d",
                  unsigned(record.start.year), unsigned(record.start.month),
                  unsigned(record.start.day), unsigned(record.start.hours),
                  unsigned(record.start.minutes), unsigned(record.start.seconds),
                  offset < 0 ? '-' : '+', offsetAbs / 60 % 100, offsetAbs % 60);

    std::string line = "{";
    putText(line, "start", start, true);
    putNumber(line, "seconds", record.seconds < 0 ? 0 : record.seconds);
    putNumber(line, "node", record.node, record.node != 0);
    putText(line, "caller", record.caller, !record.caller.empty());
    putText(line, "host", record.host != nullptr ? record.host : "", record.host != nullptr);
    putText(line, "label", record.label != nullptr ? record.label : "", record.label != nullptr);
    putText(line, "address", record.address, !record.address.empty());
    putNumber(line, "port", record.port, record.port != 0);
    putText(line, "kind", record.kind != nullptr ? record.kind : "", record.kind != nullptr);
    putNumber(line, "to_caller", record.toCaller);
    putNumber(line, "to_host", record.toHost);
    putText(line, "ending", record.ending, true);
    putNumber(line, "exit", record.exitCode);
    line += "}\n";
    return line;
}

int openCallLog(Relay& r, OptionSources& sources) {
    const char* name = takeOption("LC=", sources);
    if (name == nullptr) return 0;
    // Always appended: a "+" as the other logs take it changes nothing.
    if (*name == '+') ++name;
    if (*name == '\0') return 0;
    HFILE opened = 0;
    ULONG action = 0;
    // As the other logs: owner-only when new, never through a symbolic link.
    const APIRET rc = openPrivateFile(name, &opened, &action, callLogOpenFlags, callLogOpenMode);
    if (rc != NO_ERROR) {
        tellSysop({"LC=", name, ": can't open the call log: ", logOpenFailure(rc)});
        say(r, "Can't open call log file \"");
        say(r, name);
        say(r, rc == ERROR_TOO_MANY_HANDLES ? "\": Too many open files.\r\n" : "\"\r\n");
        return 1;
    }
    appendAlways(opened);
    r.callLogHandle = opened;
    return 0;
}

void writeCallRecord(Relay& r) {
    const HFILE handle = r.callLogHandle.exchange(0);
    if (handle == 0) return;
    const HostHandler* kind = r.handler;
    const HostEntry* host = kind != nullptr ? &r.hosts[r.chosenHost] : nullptr;
    char address[tcpip::addressTextSize] = {};
    int addressLength = 0;
    if (r.hostAddress.family != tcpip::AddressFamily::none) {
        addressLength = tcpip::formatAddress(r.hostAddress, address);
    }
    const CallRecord record{
        .start = r.startTime,
        .seconds = secondsSince(r.startTime),
        .node = r.callerNode,
        .caller = std::string_view(r.callerAlias, strnlen(r.callerAlias, sizeof r.callerAlias)),
        .host = host != nullptr ? host->given : nullptr,
        .label = host != nullptr ? host->label : nullptr,
        .address = std::string_view(address, size_t(addressLength)),
        .port = host != nullptr ? (host->port != 0 ? host->port : kind->defaultPort) : uint16_t(0),
        .kind = kind != nullptr ? kind->name : nullptr,
        .toCaller = r.bytesToCaller,
        .toHost = r.bytesFromCaller,
        .ending = endingWord(r.exitCode, r.stopCause),
        .exitCode = r.exitCode,
    };
    const std::string line = formatCallRecord(record);
    ULONG written = 0;
    DosWrite(handle, line.data(), ULONG(line.size()), &written);  // failures ignored
    DosClose(handle);
}

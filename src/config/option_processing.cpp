// Option processing: sets the session up, registers the exit handler, then
// applies every option except the host list in a fixed order, opening what
// the options name (port, logs, drop file). Also the A= host syntax and the
// usage text.
#include "config/option_processing.h"

#include <cstring>
#include <string_view>

#include "config/door_files.h"
#include "core/exit_handler.h"
#include "line/caller_output.h"
#include "net/ssh.h"
#include "platform/os2.h"
#include "supervise/logs.h"

namespace {

constexpr ULONG exitListAddOrder2 = 0x0201;  // EXLST_ADD, invocation order 2
constexpr int maxOptionLetters = 7;
constexpr uint32_t maxDnsSeconds = 65;  // 65 s is the most that fits in 16-bit ms
constexpr uint16_t longestDnsWaitMs = 65535;

// Refuses the command line: the usage text (and banner) on standard output.
int usage(const Relay& r) {
    showUsage(r.banner);
    return 2;
}

// A plain unsigned decimal number and nothing after it.
bool parseWholeUnsigned(const char* text, uint32_t* value) {
    const char* end = nullptr;
    return parseUnsigned(text, value, &end) == 0 && *end == '\0';
}

// The letters of "O=", applied in this order.
struct OptionLetter {
    char letter;
    void (*apply)(Relay& r);
};

constexpr OptionLetter optionLetters[] = {
    {'l', [](Relay& r) { r.noPortControl = 1; }},
    {'c', [](Relay& r) { r.displayOn = 0; }},
    {'7', [](Relay& r) { r.ansiCaller = 0; }},
    {'8',
     [](Relay& r) {
         // Binary both ways from the start: counts as settled, never requested.
         r.binary.outNeg = 2;
         r.binary.inNeg = 2;
         r.binary.out = 1;
         r.binary.in = 1;
     }},
    {'q', [](Relay& r) { r.filterQueries = 1; }},
    // The caller's line is a telnet connection (a socket handed over by "H=").
    {'t', [](Relay& r) { r.callerTelnet = 1; }},
    // The caller's terminal speaks UTF-8; the host CP437 (line/charset.h).
    {'u', [](Relay& r) { r.utf8Caller = 1; }},
};

// 0 accepted, 2 refused (usage written).
int applyOptionLetters(Relay& r, const char* value) {
    const size_t length = std::strlen(value);
    if (length > maxOptionLetters) return usage(r);
    int marks[maxOptionLetters];
    zeroFill(marks, sizeof marks);
    for (const OptionLetter& option : optionLetters) {
        if (hasOptionLetter(value, option.letter, marks)) option.apply(r);
    }
    // An unmarked character is an unknown letter or a repeated one.
    for (size_t i = 0; i < length; ++i) {
        if (!marks[i]) return usage(r);
    }
    // A 7-bit caller can't show what UTF-8 needs eight bits for.
    if (r.utf8Caller != 0 && r.ansiCaller == 0) return usage(r);
    return 0;
}

// "C=": [com]<number>[:]. 0 accepted, 2 refused.
int parseComPort(Relay& r, const char* value) {
    const char* rest = matchPrefix(value, "com");
    if (rest == nullptr) rest = value;
    const char* end = nullptr;
    if (parseUnsigned16(rest, &r.comPort, &end) != 0) return usage(r);
    if (*end == ':') ++end;
    if (*end != '\0') return usage(r);
    return 0;
}

// FD=<path>, FS=<path> or F3=<path>. 0 read, 2 refused or unreadable.
int readDoorFile(Relay& r, const char* value) {
    int (*reader)(Relay&, TextFile*) = nullptr;
    switch (value[0]) {
        case 'D':
        case 'd':
            reader = readDorinfo;
            break;
        case 'S':
        case 's':
            reader = readDoorSys;
            break;
        case '3':
            reader = readDoor32;
            break;
        default:
            return 2;
    }
    TextFile* file = openTextFile(value + 2);
    if (file == nullptr) {
        say(r, outOfHandles() ? "Can't open doorfile: Too many open files.\r\n"
                              : "Doorfile not found.\r\n");
        return 2;
    }
    const int failed = reader(r, file);
    // Closed on failure too: the run ends, but the descriptor needn't leak.
    closeTextFile(file);
    return failed ? 2 : 0;
}

}  // namespace

int processOptions(Relay& r, OptionSources& sources) {
    if (setUp(r) != 0) {
        writeStdout("Error in setting up.\r\n");
        return 1;
    }
    if (DosExitList(exitListAddOrder2, exitHandler) != NO_ERROR) {
        say(r, "Error in registering exception handler.\r\n");
        return 1;
    }

    if (const char* value = takeOption("O=", sources)) {
        if (applyOptionLetters(r, value) != 0) return 2;
    }
    // "O=c" takes effect at the end: until then what option processing says
    // (a line that can't be used, a log or drop file that can't be opened)
    // shows on the local screen, where the sysop looks for it.
    const int screenAsked = r.displayOn;
    r.displayOn = 1;

    if (const char* value = takeOption("T=", sources)) {
        if (!parseWholeUnsigned(value, &r.timeLimitMinutes)) return usage(r);
    }

    // The idle limit: not in the usage text, which stays as it always was,
    // so a mistake in it is named here.
    if (const char* value = takeOption("I=", sources)) {
        if (!parseWholeUnsigned(value, &r.idleLimitMinutes)) {
            say(r, "Malformed I= option: the idle limit is a whole number of minutes.\r\n");
            return 2;
        }
    }

    if (const char* value = takeOption("DNS=", sources)) {
        uint16_t seconds = 0;
        const char* end = nullptr;
        if (parseUnsigned16(value, &seconds, &end) != 0 || *end != '\0') return usage(r);
        r.dnsTimeoutMs =
            seconds <= maxDnsSeconds ? static_cast<uint16_t>(seconds * 1000u) : longestDnsWaitMs;
    }

    if (const char* value = takeOption("H=", sources)) {
        uint32_t handle = 0;
        if (!parseWholeUnsigned(value, &handle)) return usage(r);
        r.portHandle = handle;
        if (handle != 0 && r.openPort() != 0) return 2;
    } else if (const char* com = takeOption("C=", sources)) {
        r.portIsOpen = 0;
        if (parseComPort(r, com) != 0) return 2;
        if (r.openPort() != 0) return 2;
    }

    // The logs, in this order; the first that can't be opened refuses the run
    // and the ones after it are not looked up.
    const struct {
        const char* key;
        std::atomic<HFILE>& handle;
        const char* kind;
    } logs[] = {
        {"LR=", r.rawLogHandle, "raw log"},
        {"L=", r.outHandles[1], "log"},
        {"D=", r.debugHandle, "debug"},
    };
    for (const auto& log : logs) {
        if (openLog(log.key, log.handle, log.kind, r, sources) != 0) return usage(r);
    }

    // The bare key "F" takes FD=, FS= and F3= in either case; a word that starts
    // with F but has no "=" second is consumed and ignored.
    if (const char* value = takeOption("F", sources)) {
        if (std::strlen(value) >= 3 && value[1] == '=') {
            if (readDoorFile(r, value) != 0) return 2;
        }
    }

    // The rlogin client user and terminal fields (net/rlogin.h): templates,
    // expanded only when an rlogin host is chosen.
    r.rloginClient = takeOption("RC=", sources);
    r.rloginTerminal = takeOption("RT=", sources);

    // The sysop's settings for ssh, checked now so a mistake shows at once.
    r.sshSettings = takeOption("SO=", sources);
    if (std::vector<std::string> settings;
        r.sshSettings != nullptr && !parseSshSettings(r.sshSettings, &settings)) {
        say(r, "Malformed SO= option: settings are Name=value, separated by commas.\r\n");
        return 2;
    }

    if (r.ansiCaller == 0) {
        r.binary.outAllowed = 0;
        r.binary.inAllowed = 0;
    }
    // A caller's line that speaks telnet hears the door's offers first of all.
    if (r.portHandle == 0) r.callerTelnet = 0;
    if (startCallerTelnet(r) != 0) return 2;
    // Without a caller's line the local console is the caller, so it must see
    // the output whatever "O=c" said.
    r.displayOn = r.portHandle == 0 ? 1 : screenAsked;
    return 0;
}

namespace {

struct KindPrefix {
    const char* prefix;
    HostKind kind;
};
constexpr KindPrefix kindPrefixes[] = {
    {"telnet:", HostKind::telnet},
    {"rlogin:", HostKind::rlogin},
    {"raw:", HostKind::raw},
    {"ssh:", HostKind::ssh},
};

// The text, all of it, equals prefix with letters in either case.
bool equalsFolded(std::string_view text, const char* prefix) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The kind the text begins with; the length of its prefix, or 0 for none.
size_t takeKind(const char* text, size_t length, HostKind* kind) {
    for (const KindPrefix& k : kindPrefixes) {
        const size_t n = std::strlen(k.prefix);
        if (n > length) continue;
        if (equalsFolded(std::string_view(text, n), k.prefix)) {
            *kind = k.kind;
            return n;
        }
    }
    return 0;
}

const char* findIn(const char* from, const char* end, char c) {
    return static_cast<const char*>(std::memchr(from, c, size_t(end - from)));
}

}  // namespace

int parseHostSpec(const char* text, size_t length, HostSpec* spec) {
    *spec = HostSpec{HostKind::telnet, 0, -1, 0, 0, 0, -1, 0, 0, 0};
    const char* const end = text + length;
    const char* host = text;
    if (const size_t prefix = takeKind(text, length, &spec->kind); prefix != 0) {
        spec->kindGiven = 1;
        host += prefix;
        if (spec->kind == HostKind::rlogin) {
            // The server user is everything before the last "@": a template
            // may hold "@" itself, a host name never does.
            const char* at = nullptr;
            for (const char* p = host; p < end; ++p) {
                if (*p == '@') at = p;
            }
            if (at != nullptr) {
                spec->userStart = int(host - text);
                spec->userLength = int(at - host);
                host = at + 1;
            }
        }
        if (spec->kind == HostKind::ssh) {
            // The user is plain text up to the first "@"; the host after it
            // may not hold another (ssh would take a user from it).
            const char* at = findIn(host, end, '@');
            if (at != nullptr) {
                if (!sshUserAccepted(std::string_view(host, size_t(at - host)))) return 0;
                spec->userStart = int(host - text);
                spec->userLength = int(at - host);
                host = at + 1;
            }
            if (!sshHostAccepted(std::string_view(host, size_t(end - host)))) return 0;
        }
        // A kind names a host: there must be one.
        if (host == end) return 0;
    }
    if (host < end && *host == '+') return 0;
    spec->nameStart = int(host - text);
    spec->nameLength = int(end - host);
    spec->shownLength = int(length);
    if (host == end) return 1;

    // An IPv6 address holds colons, never a "+", so it may stand bare
    // (::1+2323); brackets, as in a URL, are for the reader who likes them.
    // Only an IPv6 address goes in brackets.
    const char* plus = nullptr;
    if (*host == '[') {
        const char* close = findIn(host, end, ']');
        if (close == nullptr) return 0;
        const size_t inside = static_cast<size_t>(close - host - 1);
        char address[tcpip::addressTextSize];
        if (inside == 0 || inside >= sizeof address) return 0;
        std::memcpy(address, host + 1, inside);
        address[inside] = '\0';
        tcpip::IpAddress parsed{};
        if (!tcpip::parseNumericAddress(address, &parsed) ||
            parsed.family != tcpip::AddressFamily::ipv6) {
            return 0;
        }
        if (close + 1 != end && close[1] != '+') return 0;
        spec->nameStart = int(host + 1 - text);
        spec->nameLength = int(inside);
        if (close + 1 != end) plus = close + 1;
    } else {
        plus = findIn(host + 1, end, '+');
        if (plus != nullptr) spec->nameLength = int(plus - host);
    }

    if (plus != nullptr) {
        spec->shownLength = int(plus - text);
        const char* rest = plus + 1;
        if (rest < end && *rest >= '0' && *rest <= '9') {
            uint32_t value = 0;
            for (; rest < end && *rest >= '0' && *rest <= '9'; ++rest) {
                value = value * 10u + uint32_t(*rest - '0');  // wraps, taken modulo 65536
            }
            if (rest != end) return 0;
            spec->port = uint16_t(value & 0xFFFFu);
        } else {
            if (findIn(rest, end, '+') != nullptr) return 0;
            spec->serviceStart = int(rest - text);
            spec->serviceLength = int(end - rest);
        }
    }
    // An SSH host takes a port number, not a service name.
    if (spec->kind == HostKind::ssh && spec->serviceStart >= 0) return 0;
    // A raw host has no port of its own: one must be given.
    if (spec->kind == HostKind::raw && spec->port == 0 && spec->serviceLength == 0) return 0;
    return 1;
}

int parseHostSpec(const char* text, HostSpec* spec) {
    return parseHostSpec(text, std::strlen(text), spec);
}

void showUsage(const char* closingMessage) {
    static constexpr const char* usageLines[] = {
        "Usage: varnel [ OPTIONS ] A=host address\r\n\r\n",
        "hostname is in dotted decimal or *domain name* convention\r\n\r\n",
        "Options: h=file handle       file handle of open serial port passed from\r\n",
        "                             external program\r\n",
        "         c=com port          device name for serial port\r\n",
        "         fd=door config file full file and path name for DORINFO1.DEF file\r\n",
        "         fs=door config file full file and path name for DOOR.SYS file\r\n",
        "         t=mins              time in minutes that the user may be logged in\r\n",
        "         d=filename          debugging file name\r\n",
        "         l=filename          logging file name\r\n",
        "         dns=DNS timeout     number of seconds to spend resolving host name\r\n",
        "         o=options           misc on/off options, see manual\r\n\r\n",
        "If multiple hostnames are entered then a menu will be displayed.\r\n",
    };
    for (const char* line : usageLines) writeStdout(line);
    writeStdout(closingMessage);
}

int hasOptionLetter(const char* value, char letter, int* marks) {
    const char upper =
        (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    for (int i = 0; value[i] != '\0'; ++i) {
        if (value[i] == letter || value[i] == upper) {
            marks[i] = 1;
            return 1;
        }
    }
    return 0;
}

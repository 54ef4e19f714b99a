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
#include "line/connect_back.h"
#include "line/escape_key.h"
#include "net/ssh.h"
#include "platform/os2.h"
#include "supervise/call_log.h"
#include "supervise/logs.h"
#include "supervise/recording.h"

namespace {

constexpr ULONG exitListAddOrder2 = 0x0201;  // EXLST_ADD, invocation order 2
constexpr int maxOptionLetters = 7;
constexpr uint32_t maxDnsSeconds = 65;  // 65 s is the most that fits in 16-bit ms
constexpr uint16_t longestDnsWaitMs = 65535;

// Refuses the command line: why, on standard error, then the usage text (and
// banner) on standard output.
int usage(const Relay& r, std::initializer_list<std::string_view> why) {
    if (why.size() != 0) tellSysop(why);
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
    if (length > maxOptionLetters) return usage(r, {"O=", value, ": more than 7 letters"});
    int marks[maxOptionLetters];
    zeroFill(marks, sizeof marks);
    for (const OptionLetter& option : optionLetters) {
        if (hasOptionLetter(value, option.letter, marks)) option.apply(r);
    }
    // An unmarked character is an unknown letter or a repeated one.
    for (size_t i = 0; i < length; ++i) {
        if (!marks[i]) {
            return usage(r, {"O=", value, ": unknown or repeated letter \"",
                             std::string_view(value + i, 1), "\" (the letters are l c 7 8 q t u)"});
        }
    }
    // A 7-bit caller can't show what UTF-8 needs eight bits for.
    if (r.utf8Caller != 0 && r.ansiCaller == 0) {
        return usage(r, {"O=", value, ": u (a UTF-8 caller) needs 8 bits, not 7"});
    }
    return 0;
}

// "C=": [com]<number>[:]. 0 accepted, 2 refused.
int parseComPort(Relay& r, const char* value) {
    const char* rest = matchPrefix(value, "com");
    if (rest == nullptr) rest = value;
    const char* end = nullptr;
    if (parseUnsigned16(rest, &r.comPort, &end) == 0) {
        if (*end == ':') ++end;
        if (*end == '\0') return 0;
    }
    return usage(r, {"C=", value, ": not a port number (C=1, C=COM1)"});
}

// FD=<path>, FS=<path> or F3=<path> (value is what follows the "F"). 0 read,
// 2 refused or unreadable.
int readDoorFile(Relay& r, const char* value) {
    int (*reader)(Relay&, TextFile*, DoorFileFault*) = nullptr;
    const char* kind = nullptr;
    switch (value[0]) {
        case 'D':
        case 'd':
            reader = readDorinfo;
            kind = "DORINFO1.DEF ";
            break;
        case 'S':
        case 's':
            reader = readDoorSys;
            kind = "DOOR.SYS ";
            break;
        case '3':
            reader = readDoor32;
            kind = "DOOR32.SYS ";
            break;
        default:
            tellSysop({"F", value, ": unknown drop file option (FD=, FS= or F3=)"});
            return 2;
    }
    const char* path = value + 2;
    const char* why = nullptr;
    TextFile* file = openTextFile(path, &why);
    if (file == nullptr) {
        const bool handlesOut = outOfHandles();
        tellSysop({kind, path, ": ", why});
        say(r, handlesOut ? "Can't open doorfile: Too many open files.\r\n"
                          : "Doorfile not found.\r\n");
        return 2;
    }
    DoorFileFault fault;
    const int failed = reader(r, file, &fault);
    // Closed on failure too: the run ends, but the descriptor needn't leak.
    closeTextFile(file);
    if (failed == 0) return 0;
    char number[12];
    number[formatDecimal(number, uint32_t(fault.line), 0)] = '\0';
    tellSysop({kind, path, " line ", number, ": ", fault.what != nullptr ? fault.what : "refused"});
    return 2;
}

}  // namespace

int processOptions(Relay& r, OptionSources& sources) {
    if (setUp(r) != 0) {
        tellSysop({"can't set the session up"});
        writeStdout("Error in setting up.\r\n");
        return 1;
    }
    if (DosExitList(exitListAddOrder2, exitHandler) != NO_ERROR) {
        tellSysop({"can't register the exit handler"});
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
        if (!parseWholeUnsigned(value, &r.timeLimitMinutes)) {
            return usage(r, {"T=", value, ": not a whole number of minutes"});
        }
    }

    // The idle limit: not in the usage text, which stays as it always was,
    // so a mistake in it is named here.
    if (const char* value = takeOption("I=", sources)) {
        if (!parseWholeUnsigned(value, &r.idleLimitMinutes)) {
            tellSysop({"I=", value, ": not a whole number of minutes"});
            say(r, "Malformed I= option: the idle limit is a whole number of minutes.\r\n");
            return 2;
        }
    }

    // The escape key: none unless given. Not in the usage text either.
    if (const char* value = takeOption("E=", sources)) {
        if (parseEscapeKey(value, &r.escapeKey) == 0) {
            tellSysop({"E=", value, ": not a key: ^@ to ^_ (E=^] for Ctrl-]) or a code 1 to 31"});
            say(r, "Malformed E= option: the escape key is ^@ to ^_ or a code from 1 to 31.\r\n");
            return 2;
        }
    }

    if (const char* value = takeOption("DNS=", sources)) {
        uint16_t seconds = 0;
        const char* end = nullptr;
        if (parseUnsigned16(value, &seconds, &end) != 0 || *end != '\0') {
            return usage(r, {"DNS=", value, ": not a whole number of seconds"});
        }
        r.dnsTimeoutMs =
            seconds <= maxDnsSeconds ? static_cast<uint16_t>(seconds * 1000u) : longestDnsWaitMs;
    }

    if (const char* value = takeOption("H=", sources)) {
        uint32_t handle = 0;
        if (!parseWholeUnsigned(value, &handle)) {
            return usage(r, {"H=", value, ": not a handle number"});
        }
        r.portHandle = handle;
        if (handle != 0 && r.openPort() != 0) {
            tellSysop({"H=", value, ": ", r.portFault});
            return 2;
        }
    } else if (const char* back = takeOption("CB=", sources)) {
        // The caller's line is a connection to a port the BBS opened.
        if (connectBackCaller(r, back) != 0) return 2;
    } else if (const char* com = takeOption("C=", sources)) {
        r.portIsOpen = 0;
        if (parseComPort(r, com) != 0) return 2;
        if (r.openPort() != 0) {
            tellSysop({"C=", com, ": ", r.portFault});
            return 2;
        }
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
        // openLog has told the sysop which file and why.
        if (openLog(log.key, log.handle, log.kind, r, sources) != 0) return usage(r, {});
    }
    // The call log, which other doors share (supervise/call_log.h).
    if (openCallLog(r, sources) != 0) return usage(r, {});
    // The recordings of the call (supervise/recording.h), after the logs.
    for (const char* key : {"LT=", "LA="}) {
        if (openRecording(key, r, sources) != 0) return usage(r, {});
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
    r.rlogin.clientTemplate = takeOption("RC=", sources);
    r.rlogin.terminalTemplate = takeOption("RT=", sources);

    // The sysop's settings for ssh, checked now so a mistake shows at once.
    r.ssh.settings = takeOption("SO=", sources);
    if (std::vector<std::string> settings;
        r.ssh.settings != nullptr && !parseSshSettings(r.ssh.settings, &settings)) {
        tellSysop({"SO=", r.ssh.settings, ": settings are Name=value, separated by commas"});
        say(r, "Malformed SO= option: settings are Name=value, separated by commas.\r\n");
        return 2;
    }

    // The terminal type for hosts when the caller's own is unknown.
    if (const char* value = takeOption("TT=", sources)) {
        if (!terminalTypeAccepted(value)) {
            tellSysop(
                {"TT=", value, ": a terminal type is 1 to 40 printable characters, no blank"});
            say(r, "Malformed TT= option: a terminal type is 1 to 40 characters, no blank.\r\n");
            return 2;
        }
        r.ssh.terminalType = value;
        r.hostTerminal.setSysopType(value);
    }

    if (r.ansiCaller == 0) {
        r.binary.outAllowed = 0;
        r.binary.inAllowed = 0;
    }
    // A caller's line that speaks telnet hears the door's offers first of all.
    if (r.portHandle == 0) r.callerTelnet = 0;
    if (startCallerTelnet(r) != 0) {
        tellSysop({"can't write to the caller's telnet line"});
        return 2;
    }
    // Without a caller's line the local console is the caller, so it must see
    // the output whatever "O=c" said.
    r.displayOn = r.portHandle == 0 ? 1 : screenAsked;
    return 0;
}

namespace {

// The text, all of it, equals prefix with letters in either case.
bool equalsFolded(std::string_view text, const char* prefix) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The kind the text begins with; the length of its prefix, or 0 for none.
size_t takeKind(const char* text, size_t length, const HostHandler** kind) {
    for (const HostHandler& k : hostHandlers()) {
        const size_t n = std::strlen(k.prefix);
        if (n > length) continue;
        if (equalsFolded(std::string_view(text, n), k.prefix)) {
            *kind = &k;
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
    *spec = HostSpec{defaultHostKind, 0, -1, 0, 0, 0, -1, 0, 0, 0};
    const char* const end = text + length;
    const char* host = text;
    const HostHandler* kind = &handlerOf(defaultHostKind);
    if (const size_t prefix = takeKind(text, length, &kind); prefix != 0) {
        spec->kind = kind->kind;
        spec->kindGiven = 1;
        host += prefix;
        if (kind->user == EntryUser::template_) {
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
        if (kind->user == EntryUser::login) {
            // The user is plain text up to the first "@".
            const char* at = findIn(host, end, '@');
            if (at != nullptr) {
                if (!sshUserAccepted(std::string_view(host, size_t(at - host)))) return 0;
                spec->userStart = int(host - text);
                spec->userLength = int(at - host);
                host = at + 1;
            }
        }
        // A host that goes on a program's command line may not hold another
        // user (the program would take one from it) or pass for an option.
        if (kind->hostIsArgument && !sshHostAccepted(std::string_view(host, size_t(end - host)))) {
            return 0;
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
        const char* colon = findIn(host, end, ':');
        uint32_t value = 0;
        if (plus == nullptr && colon != nullptr && colon != host &&
            findIn(colon + 1, end, ':') == nullptr && end - colon >= 2 && end - colon <= 6) {
            // host:port, for a name or an IPv4 address (one colon can't be
            // IPv6). Anything else with a colon stays a name, as it always was.
            for (const char* p = colon + 1; p < end && value <= 0xFFFFu; ++p) {
                value = *p >= '0' && *p <= '9' ? value * 10u + uint32_t(*p - '0') : 0x10000u;
            }
            if (value >= 1 && value <= 0xFFFFu) {
                spec->nameLength = int(colon - host);
                spec->shownLength = int(colon - text);
                spec->port = uint16_t(value);
            }
        }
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
    // Some kinds take a port number only (SSH).
    if (!kind->servicesNamed && spec->serviceStart >= 0) return 0;
    // A kind without a port of its own (raw) needs one given.
    if (kind->defaultPort == 0 && spec->port == 0 && spec->serviceLength == 0) return 0;
    return 1;
}

int parseHostSpec(const char* text, HostSpec* spec) {
    return parseHostSpec(text, std::strlen(text), spec);
}

int parseHostEntry(const char* text, HostSpec* spec, const char** why) {
    const size_t length = std::strlen(text);
    const char* equals = findIn(text, text + length, '=');
    const size_t specLength = equals != nullptr ? size_t(equals - text) : length;
    const char* refusal = nullptr;
    // A label needs a host to name (an empty A= is left to the lookup).
    if (parseHostSpec(text, specLength, spec) == 0 ||
        (equals != nullptr && spec->nameLength == 0)) {
        refusal = "not a host: A=[kind:]host[+port][=label] or A=host:port";
    } else if (equals != nullptr) {
        const size_t labelLength = length - specLength - 1;
        if (labelLength == 0 || labelLength > size_t(maxHostLabel)) {
            refusal = "a label after \"=\" has 1 to 40 characters";
        }
        for (const char* p = equals + 1; refusal == nullptr && *p != '\0'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 32 || c == 127) refusal = "the label holds a control character";
        }
        spec->labelStart = int(specLength + 1);
        spec->labelLength = int(labelLength);
    }
    if (refusal == nullptr) return 1;
    if (why != nullptr) *why = refusal;
    return 0;
}

int hostMenuText(const char* text, const HostSpec& spec, char* out, int size) {
    int length = 0;
    const auto put = [&](std::string_view piece) {
        for (const char c : piece) {
            if (length < size - 1) out[length++] = c;
        }
    };
    if (spec.labelStart >= 0) {
        put(std::string_view(text + spec.labelStart, size_t(spec.labelLength)));
    } else {
        const std::string_view name(text + spec.nameStart, size_t(spec.nameLength));
        const bool suffix = spec.serviceStart >= 0 ||
                            (spec.port != 0 && spec.port != handlerOf(spec.kind).defaultPort);
        // A bare IPv6 address before ":port" goes in brackets, as in a URL.
        const bool bracket = suffix && !spec.kindGiven && name.find(':') != name.npos;
        if (bracket) put("[");
        put(spec.kindGiven ? std::string_view(text, size_t(spec.shownLength)) : name);
        if (bracket) put("]");
        if (spec.serviceStart >= 0) {
            put(":");
            put(std::string_view(text + spec.serviceStart, size_t(spec.serviceLength)));
        } else if (suffix) {
            char digits[8];
            put(":");
            put(std::string_view(digits, size_t(formatDecimal(digits, spec.port, 0))));
        }
    }
    if (size > 0) out[length] = '\0';
    return length;
}

namespace {

void showUsageText() {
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
}

}  // namespace

void showUsage(const char* closingMessage) {
    showUsageText();
    writeStdout(closingMessage);
}

void showHelp(const char* closingMessage) {
    // The usage text stays as it always was; everything the door learned
    // since follows it, one line per option word or form. The man page's
    // OPTIONS name the same words (a test keeps the two in step).
    static constexpr const char* moreLines[] = {
        "\r\nBeyond the usage text (keys in either case):\r\n",
        "  A=kind:host         host kinds: telnet: (the default), rlogin:user@, raw:,\r\n",
        "                      ssh:user@ (runs the OpenSSH client)\r\n",
        "  A=host:port         the port after \":\" (or \"+port\", \"+service\")\r\n",
        "  A=host=label        the name the host menu shows for it\r\n",
        "  O=letters           l c 7 8 q t u: no line control, no screen, 7-bit, binary,\r\n",
        "                      filter queries, telnet caller, UTF-8 caller\r\n",
        "  F3=file             DOOR32.SYS drop file (its handle is the caller's line)\r\n",
        "  CB=[addr:]port      caller's line: a connection to the BBS's port (loopback)\r\n",
        "  I=mins              idle limit: minutes without a byte either way\r\n",
        "  LR=file             raw log of every byte the host sent\r\n",
        "  RC=template         rlogin client user name (%a alias, %n real name)\r\n",
        "  RT=template         rlogin terminal type\r\n",
        "  SO=Name=value,...   settings for ssh's -o\r\n",
        "  TT=type             terminal type for hosts when the caller's is unknown\r\n",
        "  LC=file             call log: one JSON line per call, appended\r\n",
        "  E=^]                escape key: typed alone, lets the caller leave the host\r\n",
        "  LT=[+]file          recording of the call as ttyrec (%Y%m%d-%H%M%S in names)\r\n",
        "  LA=file             recording of the call as asciicast v2 (UTF-8)\r\n",
        "  -?, ?               the usage text, exit code 1\r\n",
        "  --help, --version   this text; the version\r\n",
        "  VARNEL_<KEY>=value  any option from the environment (VARNEL_T=30)\r\n",
        "More: man varnel; /usr/share/doc/varnel/ (sysop.md, bbs-setup.md)\r\n\r\n",
    };
    showUsageText();
    for (const char* line : moreLines) writeStdout(line);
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

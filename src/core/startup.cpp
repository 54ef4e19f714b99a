// Start-up and the main flow: checks the command line, sets the relay up from
// the options, lets the caller pick a host, connects, starts the helper
// threads and turns into the receive loop. Also the handling of signals:
// termination signals end the run through the same exit path wherever it
// is, and a window change of the caller's line is told to the host.
#include "core/startup.h"

#include <cstring>
#include <new>

#include "config/option_processing.h"
#include "config/options.h"
#include "line/caller_output.h"
#include "line/escape_key.h"
#include "line/host_menu.h"
#include "line/keyboard_input.h"
#include "line/line_pacing.h"
#include "line/serial_input.h"
#include "line/serial_port.h"
#include "net/connect.h"
#include "net/host_kind.h"
#include "platform/os2.h"
#include "platform/stream_socket.h"
#include "supervise/idle_limit.h"
#include "supervise/recording.h"
#include "supervise/time_limit.h"

// The version, in the banner and in "varnel --version": CMakeLists.txt's
// project(VERSION) gives it, so the program and the package can't disagree.
#ifndef VARNEL_VERSION
#error "VARNEL_VERSION is defined by the build (CMakeLists.txt, project VERSION)"
#endif

const char varnelBanner[] =
    "Varnel V" VARNEL_VERSION
    "\r\n"
    "Telnet door for BBS callers; see the README and varnel(1) for help.\r\n";

namespace {

constexpr ULONG bufferBlockSize = 4 * relayBufferMax;  // bytes: the four relay buffers
constexpr const char* envPrefix = "VARNEL.";
constexpr const char* shellEnvPrefix = "VARNEL_";
// The menu shows at most about 500 characters of an entry (line/host_menu.cpp).
constexpr int maxShownHost = 512;

TID startThread(ThreadFunction body) {
    return beginThread(body, threadStackSize, &relay);
}

bool threadFailed(TID id) {
    return id == static_cast<TID>(-1);
}

// Writes a message that reports a failed write to the caller and ends the
// run. The relay has already been stopped by the failed write, so the message
// is refused and the code the write recorded stays in force.
int displayFailed() {
    say(relay, relay.msgDisplayError);
    return stop(relay, exitOutput, threadMain);
}

// The warning shown right after the connect line when the caller has five
// minutes or less. 0, or 1 when a write to the caller failed.
int warnShortLimit(uint32_t minutes, char* scratch) {
    if (minutes == 1) return say(relay, relay.msgOneMinute);
    scratch[0] = static_cast<char>('0' + minutes);
    if (toCaller(relay, scratch, 1) != 0) return 1;
    return say(relay, relay.msgMinutesToGo);
}

// A heap copy of length characters of text, NUL-terminated; nullptr when
// memory runs out.
char* copyPart(const char* text, int length) {
    char* copy = new (std::nothrow) char[length + 1];
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Reads every "A=" value into the host table. 0 when all were accepted, 2 for
// a malformed host spec (the usage text has been written), 255 when a host
// name can't be copied (the relay has been stopped).
int readHostList(OptionSources& sources) {
    const char* value = takeOption("A=", sources);
    while (value != nullptr && relay.hostCount < static_cast<int>(maxHosts)) {
        HostEntry& entry = relay.hosts[relay.hostCount];
        HostSpec spec{};
        const char* why = nullptr;
        if (parseHostEntry(value, &spec, &why) == 0) {
            tellSysop({"A=", value, ": ", why});
            showUsage(relay.banner);
            return 2;
        }
        char* name = copyPart(value + spec.nameStart, spec.nameLength);
        char* service = spec.serviceStart >= 0
                            ? copyPart(value + spec.serviceStart, spec.serviceLength)
                            : nullptr;
        char* serverUser =
            spec.userStart >= 0 ? copyPart(value + spec.userStart, spec.userLength) : nullptr;
        // The menu's text for the entry (option_processing.h).
        char shownText[maxShownHost];
        char* shown = copyPart(shownText, hostMenuText(value, spec, shownText, maxShownHost));
        char* given = copyPart(value, int(std::strlen(value)));
        if (name == nullptr || (spec.serviceStart >= 0 && service == nullptr) ||
            (spec.userStart >= 0 && serverUser == nullptr) || shown == nullptr ||
            given == nullptr) {
            say(relay, "Can't allocate Memory.\r\n");
            return stop(relay, exitResources, threadMain);
        }
        entry.name = name;
        entry.service = service;
        entry.port = spec.port;
        entry.kind = spec.kind;
        entry.serverUser = serverUser;
        entry.shown = shown;
        entry.given = given;
        entry.label = spec.labelStart >= 0 ? given + spec.labelStart : nullptr;
        ++relay.hostCount;
        // After the tenth host this takes (and so ignores) an eleventh "A=".
        value = takeOption("A=", sources);
    }
    return 0;
}

// Runs on the signal thread. A hang-up is the caller dropping the line; a
// terminate or interrupt ends the run with the code in force (254 when
// nothing has stopped it yet). Either way the process ends here, through the
// exit list, so the main thread may be anywhere: in a lookup, the connect,
// the host menu's line input or the relay.
void onTerminationSignal(TerminationSignal signal) {
    if (relay.ready == 0) {
        // Not set up yet: there is no exit handler and no caller output.
        endProcess(signal == TerminationSignal::hangUp ? exitCarrierLost : exitNeverStopped);
    }
    if (signal == TerminationSignal::hangUp) {
        carrierLost(relay, threadAny);
    } else if (relay.carrierLostState != 0) {
        // The caller hung up as the signal came: another thread had begun
        // to say "Carrier lost." and is parked now before its stop. That is
        // how the run ended, and the exit code and the logs say so.
        stop(relay, exitCarrierLost, threadAny);
    } else {
        stop(relay, relay.exitCode, threadAny, StopCause::signal);
    }
    endProcess(relay.exitCode);
}

// Runs on the signal thread when the door's controlling terminal changed its
// window size. When the caller's line is that terminal (a BBS runs the door
// on the node's pseudo-terminal), the line's new size is the caller's and the
// host is told as of a telnet caller's report. A telnet caller's client
// reports its own size; a line whose size didn't change (another terminal was
// resized) changes nothing.
void onWindowChange() {
    if (relay.ready == 0 || relay.running == 0 || relay.callerTelnet != 0) return;
    const HFILE line = relay.portHandle;
    USHORT rows = 0;
    USHORT cols = 0;
    if (line == 0 || lineWindowSize(line, &rows, &cols) != 0) return;
    uint16_t knownRows = 0;
    uint16_t knownCols = 0;
    if (relay.callerTerminal.size(&knownRows, &knownCols) && knownRows == rows &&
        knownCols == cols) {
        return;
    }
    callerSizeChanged(relay, rows, cols);
}

}  // namespace

int varnelMain(int argc, char** argv, char** envp) {
    // The two requests a sysop types at a shell: answered, and nothing else.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            showHelp(varnelBanner);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            writeStdout("varnel " VARNEL_VERSION "\n");
            return 0;
        }
    }

    // Before the door opens anything: which descriptors the BBS handed over.
    noteHandedOverHandles();

    // Signals are blocked in every thread; without the thread that takes them
    // a hang-up or a kill from the BBS would be lost, so don't run without it.
    if (startSignalThread(onTerminationSignal, onWindowChange) != 0) {
        tellSysop({"can't create the signal thread"});
        writeStdout("Can't create signal thread.\r\n");
        return exitResources;
    }

    if (argc > maxOptionWords) {
        tellSysop(
            {"too many words on the command line: at most 19 (options may also come from "
             "VARNEL_<KEY> environment variables)"});
        showUsage(varnelBanner);
        return exitRefused;
    }

    OptionSources sources;
    sources.argCount = argc;
    sources.args = argv;
    collectEnvOptions(envp, envPrefix, sources);
    addShellEnvOptions(envp, shellEnvPrefix, sources);

    if (tcpip::sock_init() == 1) {
        const bool handlesOut = outOfHandles();
        tellSysop({handlesOut ? "can't check for TCP/IP: too many open files"
                              : "TCP/IP can't be used (no socket could be made)"});
        writeStdout(handlesOut ? "Can't check for TCP/IP: Too many open files.\r\n"
                               : "TCP/IP not installed!\r\n");
        return exitNetwork;
    }

    void* block = nullptr;
    if (DosAllocMem(&block, bufferBlockSize, PAG_COMMIT | PAG_READ | PAG_WRITE) != NO_ERROR) {
        tellSysop({"out of memory for the relay's buffers"});
        writeStdout("Can't allocate Memory.\r\n");
        return exitResources;
    }
    uint8_t* buffers = static_cast<uint8_t*>(block);
    relay.banner = varnelBanner;
    relay.serialInBuf = buffers;
    relay.serialOutBuf = buffers + relayBufferMax;
    relay.netInBuf = buffers + 2 * relayBufferMax;
    relay.netOutBuf = buffers + 3 * relayBufferMax;

    if (takeOption("-?", sources) != nullptr || takeOption("?", sources) != nullptr) {
        showUsage(relay.banner);
        return exitRefused;
    }

    // From here on the relay is set up and the exit handler registered.
    const int optionResult = processOptions(relay, sources);

    // The banner, the host menu, the connect messages and the connect line
    // always show on the local screen, whatever "O=c" asked for the relay.
    const int savedDisplayOn = relay.displayOn;
    relay.displayOn = 1;

    if (optionResult == 1 || optionResult == 2) {
        if (say(relay, relay.banner) != 0) return displayFailed();
        return stop(relay, exitRefused, threadMain);
    }

    // A terminal line (a pseudo-terminal) may have been given the caller's
    // window size; a telnet caller's client reports its own later, and that
    // counts over both of these.
    USHORT lineRows = 0;
    USHORT lineCols = 0;
    if (relay.portHandle != 0 && lineWindowSize(relay.portHandle, &lineRows, &lineCols) == 0) {
        relay.callerTerminal.setSize(lineRows, lineCols);
    } else if (relay.callerScreenRows != 0 && relay.callerScreenRows <= 0xFFFFu) {
        // Else the drop file's screen length (DOOR.SYS), 80 columns wide.
        relay.callerTerminal.setSize(uint16_t(relay.callerScreenRows), defaultColumns);
    }

    const int hostResult = readHostList(sources);
    // A malformed A= ends with 2: recorded, so the logs' closing lines agree.
    if (hostResult == 2) return stop(relay, exitCarrierLost, threadMain);
    if (hostResult != 0) return hostResult;

    for (int i = 1; i < sources.argCount; ++i) {
        if (sources.argUsed[i] == 0) {
            // A host word left over is one past the tenth.
            if (matchPrefix(argv[i], "A=") != nullptr) {
                tellSysop({"\"", argv[i], "\": more than 10 hosts (A=)"});
            } else {
                tellSysop({"unknown option word \"", argv[i], "\""});
            }
            showUsage(relay.banner);
            return stop(relay, exitRefused, threadMain);
        }
    }

    if (relay.hostCount == 0) {
        tellSysop({"no host given: name one with A=host (several make a menu)"});
        showUsage(relay.banner);
        return stop(relay, exitRefused, threadMain);
    }

    const int choice = relay.hostCount == 1 ? 1 : hostMenu(relay);
    if (choice < 1) return relay.exitCode;

    // From here on the host is reached through its kind's record, which the
    // exit handler also finds (to end a program the open started).
    const HostHandler& host = handlerOf(relay.hosts[choice - 1].kind);
    relay.chosenHost = choice - 1;
    relay.handler = &host;
    // What the kind settles before any connection is made (an rlogin
    // entry's fields).
    if (host.prepare(relay, relay.hosts[choice - 1]) != 0) {
        return stop(relay, exitRefused, threadMain);
    }

    char connectLine[connectLineSize] = {};
    if (host.open(relay, choice - 1, connectLine) != 0) return relay.exitCode;
    if (host.start(relay) != 0) return relay.exitCode;

    // The recordings show the call from here: the host is chosen (their
    // title) and the caller's size is as well known as it will be soon.
    startRecording(relay);
    if (say(relay, relay.banner) != 0 || say(relay, connectLine) != 0) return displayFailed();
    // With an escape key the caller learns of it at once, on the next line.
    if (relay.escapeKey != noEscapeKey) {
        char announcement[escapeTextSize];
        escapeAnnouncement(relay.escapeKey, announcement);
        if (say(relay, announcement) != 0) return displayFailed();
    }

    relay.displayOn = savedDisplayOn;
    choosePacing(relay);

    if (relay.timeLimitMinutes != 0) {
        if (threadFailed(startThread(timerThreadMain))) {
            say(relay, "Can't create timer input thread.\r\n");
            return stop(relay, exitResources, threadMain);
        }
        if (relay.timeLimitMinutes <= 5 &&
            warnShortLimit(relay.timeLimitMinutes, connectLine) != 0) {
            return displayFailed();
        }
    }

    if (relay.idleLimitMinutes != 0) {
        noteActivity(relay);  // the idle time counts from the connect
        if (threadFailed(startThread(idleThreadMain))) {
            say(relay, "Can't create idle limit thread.\r\n");
            return stop(relay, exitResources, threadMain);
        }
    }

    if (relay.displayOn != 0) {
        if (threadFailed(startThread(keyboardThreadMain))) {
            say(relay, "Can't create Keyboard input thread.\r\n");
            return stop(relay, exitResources, threadMain);
        }
    }

    return host.receiveLoop(relay);
}

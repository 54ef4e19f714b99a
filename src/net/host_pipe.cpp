// rlogin and raw hosts: the handshake, the receive loop with the urgent
// bytes, and the window-size reports; see host_pipe.h.
#include "net/host_pipe.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/options.h"
#include "line/caller_output.h"
#include "line/caller_terminal.h"
#include "line/serial_input.h"
#include "line/serial_port.h"
#include "net/connect.h"
#include "net/ssh.h"
#include "net/telnet.h"
#include "platform/child_process.h"
#include "platform/os2.h"
#include "supervise/idle_limit.h"

namespace {

constexpr uint32_t mostDiscarded = 65536;  // bytes dropped before discarding gives up

int sendFailed(Relay& r) {
    say(r, "Can't send.\r\n");
    stop(r, exitNetwork, threadMain);
    return 1;
}

int debugFailed(Relay& r) {
    say(r, r.msgDebugWriteError);
    stop(r, exitOutput, threadMain);
    return 1;
}

// Writes the pieces to the debug log, if there is one. 0, or 1 after a
// failed write stopped the relay.
int trace(Relay& r, std::initializer_list<const char*> pieces) {
    if (r.debugHandle == 0) return 0;
    std::string line;
    for (const char* piece : pieces) line += piece;
    return writeDebugLine(r, {line}) != 0 ? debugFailed(r) : 0;
}

// One window report, through the queue the receive loop empties when the
// host takes it. 0, or 1 when the relay was stopped.
int sendWindowReport(Relay& r) {
    uint8_t report[windowReportSize];
    windowReport(callerWindow(r), report);
    return r.hostSender.sendReply(r, report, windowReportSize) != 0 ? sendFailed(r) : 0;
}

// Takes an urgent byte the host sent. 1 when it took one, 0 when there was
// none to take after all (or an error, which the next read reports), -1 when
// the relay was stopped.
int takeUrgent(Relay& r, RloginReceiver& receiver) {
    UCHAR control = 0;
    if (r.transport.load()->receiveUrgent(r.socket, &control) != 1) return 0;
    char hex[3];
    constexpr char digits[] = "0123456789ABCDEF";
    hex[0] = digits[control >> 4];
    hex[1] = digits[control & 0x0F];
    hex[2] = '\0';
    if (trace(r, {"Urgent byte 0x", hex, " from the host.\r\n"}) != 0) return -1;
    const RloginReceiver::Urgent what = receiver.urgent(control);
    if (what.reportWindow) {
        r.rlogin.windowReports = 1;
        if (sendWindowReport(r) != 0) return -1;
    }
    return 1;
}

// rlogin: waits until the host has data, handling its urgent bytes and
// sending the replies that wait meanwhile. 0 when there is data to read (or
// an end or error that the read reports), 1 when the relay was stopped.
int awaitRloginData(Relay& r, RloginReceiver& receiver) {
    for (;;) {
        const bool replies = r.hostSender.repliesWaiting();
        const int ready = r.transport.load()->waitWithUrgent(r.socket, replies);
        if (ready < 0) return 0;
        // The urgent byte first: a discard applies to the data before it.
        if ((ready & tcpip::socketHasUrgent) != 0) {
            const int took = takeUrgent(r, receiver);
            if (took < 0) return 1;
            // Announced but not there to take: don't spin on it.
            if (took == 0 && ready == tcpip::socketHasUrgent) DosSleep(r.idleSleepMs);
        }
        if ((ready & tcpip::socketHasRoom) != 0 && replies && r.hostSender.flushReplies(r) != 0) {
            if (r.running != 0) sendFailed(r);
            return 1;
        }
        if ((ready & tcpip::socketHasData) != 0) return 0;
        if (r.running == 0) return 1;
    }
}

TerminalSize programSize(const Relay& r) {
    const CallerWindow window = callerWindow(r);
    return TerminalSize{window.rows, window.columns, window.xPixels, window.yPixels};
}

constexpr ULONG sshEndWaitMs = 2000;    // for ssh to exit once its terminal closed
constexpr uint32_t errorsShown = 4096;  // the last bytes of ssh's standard error
// Longer than ssh takes to connect (ConnectTimeout) and log in to a host
// that answers.
constexpr ULONG sshRawWaitMs = 60000;
constexpr ULONG sshRawStepMs = 100;  // between looks at whether the relay was stopped

// Until ssh has put its terminal in raw mode (it does as its session
// starts), that terminal would take a caller's Ctrl-C, Ctrl-\ or Ctrl-Z as a
// signal to ssh, and Ctrl-D as the end of its input. So the run goes on only
// once it is raw: the caller's keys (and the console's) are read only when
// the relay runs, and wait on their lines till then. Making the terminal raw
// before ssh starts would not do: ssh gives the host's terminal the modes it
// finds on its own, and the host's programs would then run without line
// ends, echo or a Ctrl-C of their own. A program that never goes raw gets the
// keys after a minute all the same. 0, or 1 when the relay was stopped.
int awaitSshSession(Relay& r) {
    for (ULONG waited = 0; waited < sshRawWaitMs; waited += sshRawStepMs) {
        if (r.running == 0) return 1;
        // Nobody else watches the caller's line yet: a caller who hangs up
        // while ssh connects ends the run now, as during a socket's connect.
        if (r.portHandle != 0 && checkCarrier(r, threadAny) != 0) return 1;
        if (waitTerminalRaw(sshRawStepMs) != TerminalWait::notYet) break;
    }
    return r.running == 0 ? 1 : 0;
}

// ssh ended by itself (its terminal closed): a failed connect or the host's
// close, as sshEnding decides. Returns the exit code.
int sshClosed(Relay& r, const HostEntry& host, uint64_t relayed) {
    ProgramEnd end{};
    // Still running after a while: the exit handler ends it; a close it is.
    if (!programEnded(sshEndWaitMs, &end)) return stop(r, exitNormal, threadMain);
    if (sshEnding(end.exited, end.status, relayed) == SshEnding::hostClosed) {
        return stop(r, exitNormal, threadMain);
    }
    char errors[errorsShown];
    const uint32_t length = programErrors(errors, sizeof errors);
    const std::string line = lastMessageLine(std::string_view(errors, length));
    // The sysop learns which entry and ssh's own reason; the debug log's
    // copy of ssh's messages follows when the exit handler ends it.
    const std::string told =
        "can't connect to host \"" + std::string(host.given != nullptr ? host.given : host.name) +
        "\" (" + host.name + " port " +
        std::to_string(host.port != 0 ? host.port : handlerOf(host.kind).defaultPort) +
        "): ssh: " + (line.empty() ? "ended with exit code 255" : line);
    tellSysop({told});
    trace(r, {told.c_str(), "\r\n"});
    if (!line.empty()) {
        say(r, line.c_str());
        say(r, "\r\n");
    }
    say(r, "Can't connect to host ");
    say(r, host.name);
    say(r, ".\r\n");
    return stop(r, exitRefused, threadMain);
}

}  // namespace

int sshPrepare(Relay& r, const HostEntry& /*host*/) {
    awaitCallerTerminal(r, callerTerminalWaitMs);
    return 0;
}

int sshOpen(Relay& r, int index, char* connectLine) {
    if (r.running == 0) return r.exitCode;
    const HostEntry& host = r.hosts[index];
    std::vector<std::string> settings;
    if (r.ssh.settings != nullptr) parseSshSettings(r.ssh.settings, &settings);  // checked already
    const HostHandler& kind = *r.handler.load();
    const uint16_t port = host.port != 0 ? host.port : kind.defaultPort;
    const std::vector<std::string> args =
        sshArguments(SshTarget{host.serverUser, host.name, port}, settings);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const std::string term =
        sshTerminalType(callerReportedTerminalType(r), r.ssh.terminalType, r.ansiCaller != 0);

    std::string command = "Running:";
    for (const std::string& arg : args) command += " " + arg;
    if (trace(r, {command.c_str(), " (TERM=", term.c_str(), ")\r\n"}) != 0) return r.exitCode;

    int master = -1;
    switch (startProgram(argv.data(), term.c_str(), programSize(r), &master)) {
        case ProgramStart::started:
            break;
        case ProgramStart::notFound:
            say(r, "Can't run ssh: it is not on the PATH.\r\n");
            return stop(r, exitRefused, threadMain);
        case ProgramStart::failed:
            say(r, "Can't start ssh.\r\n");
            return stop(r, exitRefused, threadMain);
    }
    // A stop meanwhile leaves ssh to the exit handler.
    if (awaitSshSession(r) != 0) return r.exitCode;

    // "Connected to NAME (ssh) on port N": the name cut to fit the line.
    std::string line = "Connected to ";
    const std::string tail =
        " (" + std::string(kind.name) + ") on port " + std::to_string(port) + "\r\n";
    line.append(host.name, std::min(std::strlen(host.name),
                                    size_t(connectLineSize) - 1 - line.size() - tail.size()));
    line += tail;
    std::memcpy(connectLine, line.c_str(), line.size() + 1);

    // As for a socket: the descriptor is the relay's only while the run goes
    // on; a stop that came first leaves ssh to the exit handler.
    r.socket = master;
    r.transport = &programTransport;
    DosEnterCritSec();
    const bool running = r.running != 0;
    if (running) r.socketOpen = 1;
    DosExitCritSec();
    return running ? 0 : int(r.exitCode);
}

void endSsh(Relay& r) {
    ProgramEnd end{};
    if (!stopProgram(&end)) return;
    if (r.debugHandle == 0) return;
    const std::string how = end.exited ? "ssh ended with exit code " + std::to_string(end.status)
                                       : "ssh ended by signal " + std::to_string(end.status);
    char errors[errorsShown];
    const uint32_t length = programErrors(errors, sizeof errors);
    // Failures ignored: the logs are closing.
    const std::string_view messages = length != 0 ? std::string_view(errors, length) : "";
    writeDebugLine(r, {how, ".\r\n", length != 0 ? "ssh's messages:\r\n" : "", messages});
}

int rloginPrepare(Relay& r, const HostEntry& host) {
    // The host is told the caller's terminal type once, at the start: give a
    // telnet caller's client a moment to tell it.
    awaitCallerTerminal(r, callerTerminalWaitMs);
    const CallerNames names{r.callerAlias, r.callerRealName};
    const char* reported = callerReportedTerminalType(r);
    const TerminalFacts terminal{reported != nullptr ? reported : r.ssh.terminalType,
                                 r.ansiCaller != 0, r.callerBitRate};
    const char* refused =
        makeRloginFields(r.rlogin.clientTemplate, host.serverUser, r.rlogin.terminalTemplate, names,
                         terminal, &r.rlogin.fields);
    if (refused == nullptr) {
        // A server such as in.rlogind trusts only a connection from a
        // reserved port, which this account may not take.
        if (!tcpip::mayBindReservedPort()) {
            static constexpr char why[] =
                "this account may not bind a port below 1024, so the rlogin host may refuse "
                "the connection; grant the right with \"setcap cap_net_bind_service+ep\" on "
                "the program or with the sysctl net.ipv4.ip_unprivileged_port_start=512 "
                "(see docs/sysop.md)";
            tellSysop({"host \"", host.given != nullptr ? host.given : host.shown, "\": ", why});
            if (trace(r, {"Rlogin host \"", host.given != nullptr ? host.given : host.shown,
                          "\": ", why, ".\r\n"}) != 0) {
                return 1;
            }
        }
        return 0;
    }
    tellSysop({"host \"", host.shown, "\": ", refused});
    say(r, refused);
    return 1;
}

int rawStart(Relay& r) {
    // Every byte is data, an urgent one too; a failure changes nothing
    // that matters more than the connection itself.
    r.transport.load()->keepUrgentInline(r.socket);
    return 0;
}

int rloginStart(Relay& r) {
    const RloginFields& fields = r.rlogin.fields;
    char masked[rloginFieldMax + 1];
    maskedField(fields.client, masked);
    if (trace(r, {"Rlogin fields: client ", masked, ", server ", fields.server, ", terminal ",
                  fields.terminal, "\r\n"}) != 0) {
        return r.exitCode;
    }
    uint8_t handshake[rloginHandshakeMax];
    const uint32_t length = rloginHandshake(fields, handshake);
    // Nothing else has been sent: it goes first, whole, before any key.
    if (r.hostSender.sendReply(r, handshake, length) != 0) {
        sendFailed(r);
        return r.exitCode;
    }
    return 0;
}

int sshWindowChanged(Relay& r) {
    if (r.running != 0) resizeProgram(programSize(r));  // ssh may be gone: nothing to tell
    return 0;
}

int rloginWindowChanged(Relay& r) {
    if (r.rlogin.windowReports == 0 || r.running == 0) return 0;
    return sendWindowReport(r);
}

uint32_t commandAsKey(uint8_t command, uint8_t* out) {
    if (command != telnet::IP && command != telnet::BRK) return 0;
    out[0] = 0x03;  // Ctrl-C
    return 1;
}

namespace {

// Ends the run at the host's close, as the kind reads that close; returns
// the exit code.
using ClosedHook = int (*)(Relay& r, uint64_t relayed);

int closedNormally(Relay& r, uint64_t /*relayed*/) {
    return stop(r, exitNormal, threadMain);
}

int sshEnded(Relay& r, uint64_t relayed) {
    return sshClosed(r, r.hosts[r.chosenHost], relayed);
}

// The receive loop of a host that doesn't speak telnet: with an rlogin
// receiver it also takes the host's urgent bytes and its first NUL.
int pipeReceiveLoop(Relay& r, RloginReceiver* rlogin, ClosedHook closed) {
    if (r.running == 0) return r.exitCode;

    if (startSerialInput(r) != 0) return r.exitCode;

    uint32_t discarded = 0;  // bytes dropped since the urgent byte that asked for it
    uint64_t relayed = 0;    // bytes the host sent, all told
    uint32_t lastBlock = 0;
    for (;;) {
        pauseAfterHostBlock(r, lastBlock);  // the same pacing as the telnet loop
        if (r.running == 0) return r.exitCode;

        if (rlogin != nullptr) {
            if (awaitRloginData(r, *rlogin) != 0) return r.exitCode;
            // Discarding ends at the urgent byte's place in the stream; a
            // read never goes past it, so each read starts there or before.
            // Should the mark never show, the caller still gets output again
            // after a while: what a server discards is a terminal's worth.
            if (rlogin->discarding() &&
                (r.transport.load()->atUrgentMark(r.socket) != 0 || discarded > mostDiscarded)) {
                rlogin->markReached();
                discarded = 0;
            }
        }
        const int received =
            r.transport.load()->receive(r.socket, r.netInBuf, int(r.pacing.hostBlock));
        if (received < 1) {
            if (r.running == 0) return r.exitCode;
            if (hostClosed(r, received)) return closed(r, relayed);
            say(r, "Receiving error on socket.\r\n");
            return stop(r, exitNetwork, threadMain);
        }
        lastBlock = static_cast<uint32_t>(received);
        relayed += lastBlock;
        if (rlogin != nullptr && rlogin->discarding()) discarded += lastBlock;

        // What the host sent, all of it (a discarded part too); an urgent
        // byte never comes this way.
        if (r.rawLogHandle != 0) {
            ULONG written = 0;
            DosWrite(r.rawLogHandle, r.netInBuf, lastBlock, &written);  // failures ignored
        }

        const uint32_t count =
            rlogin != nullptr ? rlogin->data(r.netInBuf, lastBlock, r.netOutBuf) : lastBlock;
        const uint8_t* data = rlogin != nullptr ? r.netOutBuf : r.netInBuf;
        if (count != 0) noteActivity(r);
        if (count != 0 && toCaller(r, data, count) != 0) {
            say(r, r.msgDisplayError);
            return stop(r, exitOutput, threadMain);
        }
    }
}

}  // namespace

int rloginReceiveLoop(Relay& r) {
    RloginReceiver receiver;
    return pipeReceiveLoop(r, &receiver, closedNormally);
}

int rawReceiveLoop(Relay& r) {
    return pipeReceiveLoop(r, nullptr, closedNormally);
}

int sshReceiveLoop(Relay& r) {
    return pipeReceiveLoop(r, nullptr, sshEnded);
}

// The table of host kinds: one record per kind, the only place that lists
// what each kind does (net/host_kind.h).
#include <array>

#include "net/connect.h"
#include "net/host_kind.h"
#include "net/host_pipe.h"
#include "net/telnet.h"

namespace {

int nothingToPrepare(Relay& /*r*/, const HostEntry& /*host*/) {
    return 0;
}

int nothingToTell(Relay& /*r*/) {
    return 0;
}

void nothingToEnd(Relay& /*r*/) {}

// The host's Synch must reach the telnet decoder whole, IAC and DM together,
// so that both are taken off as a command. Set before the first read: an
// urgent byte that came already is then read inline too.
int telnetStart(Relay& r) {
    r.transport.load()->keepUrgentInline(r.socket);
    return 0;
}

// A command of the caller's client goes to a telnet host as the same
// command, whole.
uint32_t telnetCommand(uint8_t command, uint8_t* out) {
    out[0] = telnet::IAC;
    out[1] = command;
    return 2;
}

constexpr std::array<HostHandler, 4> handlers{{
    {.kind = HostKind::telnet,
     .name = "telnet",
     .prefix = "telnet:",
     .defaultPort = defaultHostPort,
     .user = EntryUser::none,
     .hostIsArgument = false,
     .servicesNamed = true,
     .reservedSourcePort = false,
     .lineEnds = KeyLineEnds::telnet,
     .prepare = nothingToPrepare,
     .open = openSocket,
     .start = telnetStart,
     .receiveLoop = receiveLoop,
     .commandBytes = telnetCommand,
     // Told through the negotiation, once the host asked for the size
     // (line/serial_input.h: tellHostOfCaller).
     .windowChanged = nullptr,
     .end = nothingToEnd},
    {.kind = HostKind::rlogin,
     .name = "rlogin",
     .prefix = "rlogin:",
     .defaultPort = 513,  // the "login" service
     .user = EntryUser::template_,
     .hostIsArgument = false,
     .servicesNamed = true,
     .reservedSourcePort = true,
     .lineEnds = KeyLineEnds::enterAsCr,
     .prepare = rloginPrepare,
     .open = openSocket,
     .start = rloginStart,
     .receiveLoop = rloginReceiveLoop,
     .commandBytes = commandAsKey,
     .windowChanged = rloginWindowChanged,
     .end = nothingToEnd},
    {.kind = HostKind::raw,
     .name = "raw",
     .prefix = "raw:",
     .defaultPort = 0,  // a raw host has no port of its own
     .user = EntryUser::none,
     .hostIsArgument = false,
     .servicesNamed = true,
     .reservedSourcePort = false,
     .lineEnds = KeyLineEnds::asTyped,
     .prepare = nothingToPrepare,
     .open = openSocket,
     .start = rawStart,
     .receiveLoop = rawReceiveLoop,
     .commandBytes = commandAsKey,
     .windowChanged = nothingToTell,
     .end = nothingToEnd},
    {.kind = HostKind::ssh,
     .name = "ssh",
     .prefix = "ssh:",
     .defaultPort = 22,
     .user = EntryUser::login,
     .hostIsArgument = true,
     .servicesNamed = false,  // ssh takes a port number
     .reservedSourcePort = false,
     .lineEnds = KeyLineEnds::enterAsCr,
     .prepare = sshPrepare,
     .open = sshOpen,
     .start = nothingToTell,
     .receiveLoop = sshReceiveLoop,
     .commandBytes = commandAsKey,
     .windowChanged = sshWindowChanged,
     .end = endSsh},
}};

}  // namespace

std::span<const HostHandler> hostHandlers() {
    return handlers;
}

const HostHandler& handlerOf(HostKind kind) {
    for (const HostHandler& handler : handlers) {
        if (handler.kind == kind) return handler;
    }
    return handlers[0];
}

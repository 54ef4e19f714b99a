// What a host speaks, and everything that differs between the kinds in one
// record per kind: telnet (the door negotiates with it), rlogin (RFC 1282,
// door servers), raw TCP (a byte pipe) or SSH (the OpenSSH client, run on a
// pseudo-terminal: net/ssh.h). The start-up, the relay's threads and the exit
// handler call a host through its record and never ask which kind it is; a
// new kind is a new record. A host given in A= without a kind is a telnet host.
#pragma once

#include <cstdint>
#include <span>

class Relay;
struct HostEntry;

enum class HostKind : uint8_t { telnet, rlogin, raw, ssh };

// The kind of an A= entry that names none, and its port: the one the
// services database falls back to while a lookup is under way.
constexpr HostKind defaultHostKind = HostKind::telnet;
constexpr uint16_t defaultHostPort = 23;

// What an A= entry of a kind may hold before its host name.
enum class EntryUser : uint8_t {
    none,       // nothing: an "@" is part of the name
    template_,  // a user name template up to the last "@" (templates may hold one)
    login,      // a plain login name up to the first "@"; the host may hold none
};

// How the caller's keys go to a host, above all its Enter: a row of the
// line-end stage of the typed keys (line/typed_keys.h) that each kind's
// record names. Only the telnet row has the door echo what was typed; the
// other hosts echo themselves.
enum class KeyLineEnds : uint8_t {
    // The telnet rules of the host's mode: text (seven bits, an Enter as
    // CR LF) or binary (IAC doubled, an Enter as CR).
    telnet,
    // As typed, but the Enter of a telnet client in NVT mode (CR LF, or
    // CR NUL whose NUL the caller's telnet side took off) goes as one CR:
    // the far side's terminal makes a line end of the CR and another of an
    // LF, so CR LF would end every line twice.
    enterAsCr,
    // Every byte as typed: a byte pipe keeps the network's line end.
    asTyped,
};

struct HostHandler {
    HostKind kind;
    const char* name;      // the kind's name, as a program's connect line shows it
    const char* prefix;    // its A= prefix, matched in either case
    uint16_t defaultPort;  // when the entry gives none; 0: the entry must give one
    EntryUser user;
    // The host part goes on a program's command line: it may not begin with
    // "-" or hold "@", "/", blanks or control bytes.
    bool hostIsArgument;
    bool servicesNamed;       // a service name may stand for the port after "+"
    bool reservedSourcePort;  // connect from a port below 1024 when the process may bind one
    // The caller's keys to the host: their row of the line-end stage.
    KeyLineEnds lineEnds;

    // Before connecting to the chosen entry (the caller's terminal waited
    // for, a handshake's fields built). 0, or 1 after saying why the entry is
    // refused: the run then ends with exit code 1.
    int (*prepare)(Relay& r, const HostEntry& host);
    // Connects to the entry (or starts the program that does) and fills the
    // connect line (connectLineSize bytes). 0, or not 0 once the relay has
    // been stopped: its exit code stands.
    int (*open)(Relay& r, int index, char* connectLine);
    // Right after open, before the connect line shows: the handshake and
    // whatever must be set before the host's first byte is read. 0, or not 0
    // once the relay has been stopped.
    int (*start)(Relay& r);
    // The main thread's loop: starts the serial input thread and relays what
    // the host sends to the caller until the run ends. Returns the exit code.
    int (*receiveLoop)(Relay& r);
    // The bytes a command of the caller's telnet client (IP, BRK, AYT...)
    // becomes for this host, into out (2 bytes); the count, 0 for none.
    uint32_t (*commandBytes)(uint8_t command, uint8_t* out);
    // The caller's window size changed (from any thread: the serial input
    // thread for a telnet caller's report, the signal thread for a resized
    // line), after what the caller typed before it went to the host. 0, or 1
    // when the relay was stopped. nullptr for a kind told through its own
    // protocol (telnet: line/serial_input.h, tellHostOfCaller).
    int (*windowChanged)(Relay& r);
    // From the exit handler, whatever ended the run: ends what the open left
    // running (a program and its process group) and logs how it ended.
    void (*end)(Relay& r);
};

// Every kind's record, in the order the A= parser tries the prefixes.
std::span<const HostHandler> hostHandlers();
const HostHandler& handlerOf(HostKind kind);

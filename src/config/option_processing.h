// What each option does, the A= host syntax and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/options.h"
#include "core/relay.h"
#include "net/host_kind.h"

// 0 go on; 1 setting the session up failed; 2 an option was refused or what
// it names could not be opened or read.
int processOptions(Relay& r, OptionSources& sources);

// The A= value, [kind:]host[+port|+service]: an optional kind ("telnet:",
// "rlogin:", "raw:" or "ssh:", either case; none means telnet), for rlogin an
// optional server user name before the last "@", a host name or address (an
// IPv6 address may stand in brackets), then optionally "+" and a port number
// or a service name. A name or IPv4 address may instead be followed by one
// ":" and a port number of 1 to 65535 (host:port, as other BBS packages write
// it); a host with more colons is an IPv6 address. A raw host needs a port or
// a service. Every position is an offset into the text; the entry is the
// first `length` characters, so a part that follows it (a label, say) can be
// split off first.
struct HostSpec {
    HostKind kind;
    int kindGiven;  // 1 when the text began with a kind
    int userStart;  // rlogin "user@": the user's offset, else -1
    int userLength;
    int nameStart;  // 1 past "[" for a bracketed address
    int nameLength;
    int serviceStart;     // -1 when there is no service (a port, or neither)
    int serviceLength;    // may be 0: "host+" names the empty service
    uint16_t port;        // 0 when not given (taken modulo 65536)
    int shownLength;      // the entry as written up to its "+" (or port ":"), for the menu
    int labelStart = -1;  // parseHostEntry: the label after "=", else -1
    int labelLength = 0;
};
// 1 accepted, 0 rejected.
int parseHostSpec(const char* text, size_t length, HostSpec* spec);
int parseHostSpec(const char* text, HostSpec* spec);

constexpr int maxHostLabel = 40;  // characters of a menu label
// A whole A= value: a host spec, then optionally "=" and the label the menu
// shows for it (1 to 40 characters, no control characters; it may hold "=").
// 1 accepted; 0 rejected, with *why (when given) saying what was wrong.
int parseHostEntry(const char* text, HostSpec* spec, const char** why = nullptr);

// What the menu shows for an entry: its label; else the entry as written
// (an entry without a kind by its name) with ":" and the port or service when
// it isn't the kind's default, an IPv6 address then in brackets. Written to
// out (size bytes, NUL included; cut to fit); returns the length.
int hostMenuText(const char* text, const HostSpec& spec, char* out, int size);

void showUsage(const char* closingMessage);
// "--help": the usage text, then every option and form beyond it, one line
// each, and where to read more; then the closing message.
void showHelp(const char* closingMessage);

// 1 when letter (or, for a-z, its upper-case form) occurs in value; sets the
// mark of the first matching character only.
int hasOptionLetter(const char* value, char letter, int* marks);

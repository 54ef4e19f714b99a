// Hosts that don't speak telnet: rlogin door servers (RFC 1282), raw TCP
// services and SSH hosts (ssh on a pseudo-terminal, net/ssh.h). For each the
// door passes the bytes unchanged both ways (no negotiation, no IAC doubling,
// no CR conversion, no local echo); an rlogin
// host also gets the handshake first and may ask for window-size reports with
// an urgent byte. The caller's side is the same as for a telnet host.
#pragma once

#include "core/relay.h"
#include "net/rlogin.h"

// Before connecting to the chosen entry: for an rlogin host, builds the
// handshake's fields from the templates and the caller's names. 0, or 1
// after saying why a field is refused (the run then ends with exit code 1,
// before any connection).
int prepareHost(Relay& r, const HostEntry& host, RloginFields* fields);

// In place of connectHost for an SSH host: starts ssh on a pseudo-terminal
// whose master side becomes the relay's host descriptor, and fills the
// connect line (the host and port as given: the door never learns the
// address). Returns once ssh has put its terminal in raw mode (so that no
// key can reach it as a signal), has ended, or has had a minute for it. 0,
// or the exit code after a refusal stopped the relay (ssh not on the PATH,
// or not startable: 1).
int startSsh(Relay& r, const HostEntry& host, char* connectLine);

// The exit handler's part for an SSH host: ends ssh and its process group if
// they still run, reaps it, and writes how it ended and its standard error
// to the debug log. Nothing for other hosts.
void endSsh(Relay& r);

// Right after the connection stands: records the host's kind for the relay's
// threads; a raw host's urgent bytes stay ordinary data; an rlogin host gets
// the handshake (written to the debug log with the client field masked).
// 0, or the exit code in force after a failure stopped the relay.
int startHost(Relay& r, HostKind kind, const RloginFields& fields);

// The receive loop for an rlogin or raw host, in place of the telnet one
// (net/telnet.h): starts the serial input thread, passes what the host sends
// to the caller, and for rlogin takes off the server's first NUL and handles
// its urgent bytes. Returns the exit code, as receiveLoop does.
int pipeReceiveLoop(Relay& r);

// The caller's window size changed: an rlogin host that asked for reports
// gets one; an SSH host's terminal takes the new size (ssh passes it on).
// From any thread. 0, or 1 when the relay was stopped.
int callerWindowChanged(Relay& r);

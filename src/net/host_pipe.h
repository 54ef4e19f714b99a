// Hosts that don't speak telnet: rlogin door servers (RFC 1282), raw TCP
// services and SSH hosts (ssh on a pseudo-terminal, net/ssh.h). For each the
// door passes the bytes unchanged both ways (no negotiation, no IAC doubling,
// no local echo; only a telnet caller's NVT Enter reaches an rlogin or SSH
// host as one CR: net/host_kind.h, KeyLineEnds); an rlogin host also gets
// the handshake first and may ask for window-size reports with an urgent
// byte. The caller's side is the same as for a telnet host.
#pragma once

#include "core/relay.h"

// The hooks of these kinds' records (net/host_kind.h).

// rlogin, before connecting: gives a telnet caller's client a moment to tell
// its terminal (the host is told once, at the start), then builds the
// handshake's fields from the templates and the caller's names. 0, or 1
// after saying why a field is refused.
int rloginPrepare(Relay& r, const HostEntry& host);
// rlogin, once connected: the handshake, first and whole (written to the
// debug log with the client field masked). 0, or the exit code in force
// after a failure stopped the relay.
int rloginStart(Relay& r);
// rlogin: the receive loop, which takes off the server's first NUL and
// handles its urgent bytes. Returns the exit code, as receiveLoop does.
int rloginReceiveLoop(Relay& r);
// rlogin: a host that asked for reports gets one. 0, or 1 when the relay was
// stopped.
int rloginWindowChanged(Relay& r);

// raw, once connected: its urgent bytes stay ordinary data. 0.
int rawStart(Relay& r);
// raw: the receive loop, every byte passed as it came. Returns the exit code.
int rawReceiveLoop(Relay& r);

// ssh, before starting it: gives a telnet caller's client a moment to tell
// its terminal (ssh is told once, at the start). 0.
int sshPrepare(Relay& r, const HostEntry& host);
// In place of connecting: starts ssh on a pseudo-terminal whose master side
// becomes the relay's host descriptor, and fills the connect line (the host
// and port as given: the door never learns the address). Returns once ssh
// has put its terminal in raw mode (so that no key can reach it as a
// signal), has ended, or has had a minute for it. 0, or not 0 after a
// refusal stopped the relay (ssh not on the PATH, or not startable: 1).
int sshOpen(Relay& r, int index, char* connectLine);
// ssh: the receive loop; ssh's own end is told apart from the host's close
// (a failed connect ends with exit code 1). Returns the exit code.
int sshReceiveLoop(Relay& r);
// ssh: its terminal takes the new size, which ssh passes on. 0.
int sshWindowChanged(Relay& r);
// The exit handler's part for an SSH host: ends ssh and its process group if
// they still run, reaps it, and writes how it ended and its standard error
// to the debug log.
void endSsh(Relay& r);

// What a host that isn't telnet gets for a command of the caller's telnet
// client: an interrupt or a break as the Ctrl-C a terminal would send for
// it, nothing for the rest.
uint32_t commandAsKey(uint8_t command, uint8_t* out);

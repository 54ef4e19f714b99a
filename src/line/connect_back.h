// A caller's line the door connects to itself: some BBSes (ENiGMA½'s socket
// mode) open a port on their own machine for a door, name it on the door's
// command line and bridge what arrives there to the caller. "CB=" gives that
// address; the connection is then the caller's line, a telnet caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/relay.h"
#include "platform/tcpip.h"

// How long the BBS's port has to take the connection.
constexpr uint32_t connectBackWaitMs = 10000;

struct ConnectBackTarget {
    tcpip::IpAddress address;
    uint16_t port;
};

// "CB=": "port" (127.0.0.1), "address:port" or "[IPv6 address]:port", the
// address numeric, without a zone; "remote:" before any of them lets the address be another
// machine's. A port is 1 to 65535 in decimal. nullptr with *target filled,
// or why the text is refused.
const char* parseConnectBack(std::string_view text, ConnectBackTarget* target);

// True for an address of this machine's loopback (127.0.0.0/8, ::1, and
// IPv4 loopback mapped into IPv6).
bool isLoopback(const tcpip::IpAddress& address);

// Connects to the "CB=" value's address and makes the connection the
// caller's line, a telnet caller's. 0, or 1 after telling the sysop and the
// screen why.
int connectBackCaller(Relay& r, const char* value);

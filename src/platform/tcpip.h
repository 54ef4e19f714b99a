// The TCP/IP stack: stream sockets of both address families, the resolver,
// and the waits a connect needs. The socket calls live in namespace tcpip so
// they never clash with the C library's own names.
#pragma once

#include <bit>

#include "platform/os2types.h"

namespace tcpip {

constexpr int maxHostAddresses = 16;  // addresses kept of one name
constexpr int addressTextSize = 64;   // an IPv6 address with a zone name, and the NUL

enum class AddressFamily : UCHAR { none, ipv4, ipv6 };

// One host address, in network byte order as it travels.
struct IpAddress {
    AddressFamily family;
    UCHAR bytes[16];  // IPv4 uses the first 4
    ULONG scope;      // IPv6 zone (interface index) of a link-local address; else 0
};

struct AddressList {
    int count;
    IpAddress addresses[maxHostAddresses];
};

// What a host lookup returns: the official name and the addresses, in the
// order the resolver gave them, each once.
struct HostEnt {
    char name[256];  // official name, NUL-terminated (cut at 255 bytes)
    AddressList list;
};

// 0 when the stack runs, 1 when it does not (no socket can be made).
int sock_init();

// True when the whole text is a numeric IPv4 address (the forms inet_aton
// takes: 10.0.0.1, also 10.1 or 0x0a000001) or an IPv6 address, with or
// without a zone ("fe80::1%eth0"). A text that isn't is a name to look up.
bool parseNumericAddress(const char* text, IpAddress* address);
// All addresses of a name, IPv6 and IPv4 (getaddrinfo, thread-safe): 0 and
// the record filled when at least one was found, 1 when none.
int resolveName(const char* name, HostEnt* entry);
// The name registered for an address (getnameinfo, thread-safe): 0 and the
// record filled (name, and the address as its only entry) when there is
// one, 1 when not.
int nameOfAddress(const IpAddress& address, HostEnt* entry);
// The address in its usual text form (a.b.c.d, or IPv6 per RFC 5952 with
// "%zone" when it has one) into text, which holds addressTextSize bytes.
// Returns the length without the NUL.
int formatAddress(const IpAddress& address, char* text);

// A connect that doesn't block. Makes a socket for the address's family and
// starts connecting it to port (host byte order). 0: connected already;
// 1: under way, wait with waitForConnects and ask finishConnect; -1: failed
// at once (refused, no route; no socket is left open); -2: no socket could
// be made for that family. The socket goes to *socket in the first two cases.
// With reservedSource the socket is first bound to a reserved port (1023
// down to 512), as rlogin clients do, when the process may bind one;
// otherwise, or when none is free, it gets an ordinary port.
// When a start fails at once, or finishConnect finds the connect failed,
// *fault (when given) says why.
enum class ConnectFault : uint8_t {
    none,
    refused,      // nothing listens on the port (or a firewall says so)
    unreachable,  // no route to the host or its network
    noAnswer,     // the host never answered (the kernel gave up first)
    other,        // any other reason
};
int startConnect(const IpAddress& address, USHORT port, int* socket, bool reservedSource = false,
                 ConnectFault* fault = nullptr);
// True when this process may bind a reserved port (below 1024): root, the
// capability to bind them, or a lowered ip_unprivileged_port_start.
bool mayBindReservedPort();

enum class ConnectWait { timedOut, socketDone, callerEvent };
// Waits at most timeoutMs until one of the connecting sockets has completed
// (either way: ask finishConnect) or something happens on the caller's line
// (its other end hung up or it reports an error); caller 0 is not watched.
// socketDone puts the socket's index in *index. A signal ends the wait
// early as timedOut.
ConnectWait waitForConnects(const int* sockets, int count, HFILE caller, ULONG timeoutMs,
                            int* index);
// 0: the socket that waitForConnects reported is connected, and from now on
// blocks like any other; -1: the connect failed.
int finishConnect(int socket, ConnectFault* fault = nullptr);
// Closes a socket that nothing else knows of: one that lost the race or
// failed to connect. The socket of a relay is only ever shut down (soclose).
void closeSocket(int socket);

// How a connection whose peer vanished without a word (a link cut, a host
// switched off: no FIN, no RST) is noticed. After keepAliveIdleSeconds
// without anything from the peer, keepalive probes go out keepAliveIntervalSeconds
// apart, keepAliveProbes of them; and data (or a probe) the peer leaves
// unacknowledged for userTimeoutMs ends the connection, however busy the
// caller is. Fixed figures: nothing an option or a caller sends changes them.
constexpr int keepAliveIdleSeconds = 60;
constexpr int keepAliveIntervalSeconds = 10;
constexpr int keepAliveProbes = 6;
constexpr unsigned userTimeoutMs = 60000;
// Sets those figures on a connected TCP socket: the host's, once it is
// connected, and a caller's line that is a TCP connection. A connection they
// end fails its next receive or send (ETIMEDOUT). 0, or -1 when the system
// refused one of them (the others are still set).
int watchConnection(int socket);

// One send call per block; several threads may send on one socket. Returns the
// count sent or -1.
int send(int socket, const void* bytes, int count, int flags);
// What sendWithin and sendNow return, instead of -1, when the send failed
// because the peer has closed the connection (EPIPE, ECONNRESET): nothing
// more can be sent, but what the peer sent before may still wait to be read.
// (A program's terminal answers the same: platform/program_terminal.h.)
constexpr int peerClosed = -2;
// Sends as much of the block as the socket takes within about timeoutMs:
// the count sent (possibly less than count, possibly 0), peerClosed, or -1
// on any other error. For a sender that must look at other things while the
// peer doesn't read.
int sendWithin(int socket, const void* bytes, int count, ULONG timeoutMs);
// Sends what the socket takes at once and never waits: the count sent (0 when
// there is no room), peerClosed, or -1 on any other error.
int sendNow(int socket, const void* bytes, int count);
// What waitDataOrRoom found; a closed or failed socket counts as data, so the
// recv that follows reports it.
constexpr int socketHasData = 1;
constexpr int socketHasRoom = 2;
// Waits until the socket has data to read or room to send: socketHasData,
// socketHasRoom or both; -1 on error. For a reader that also has bytes
// waiting to go out and must not block on them.
int waitDataOrRoom(int socket);
// For a host whose urgent data (TCP out-of-band) means something (rlogin):
// waits until the socket has data, an urgent byte, or (with wantRoom) room to
// send; any of socketHasData, socketHasRoom, socketHasUrgent, or -1 on error.
constexpr int socketHasUrgent = 4;
int waitHostEvents(int socket, bool wantRoom);
// Takes the urgent byte: 1 with it in *byte; 0 when there is none to take
// (not arrived yet, or already taken); -1 on error.
int recvUrgent(int socket, UCHAR* byte);
// 1 when the next byte to read is the one after the urgent byte (the mark),
// 0 when not, -1 on error.
int atUrgentMark(int socket);
// Leaves urgent bytes in the stream as ordinary data (SO_OOBINLINE), for a
// host whose every byte is data, and for a telnet host: its Synch (IAC DM)
// sends the DM as urgent data, and left out of band the IAC before it would
// take the next data byte as its command. 0, or -1 on error.
int keepUrgentInline(int socket);

// Blocks until data; the count, 0 when the host closed, peerClosed when the
// connection was reset (after all the data that came before the reset), -1
// on any other error. Returns when another thread calls soclose on the socket.
int recv(int socket, void* buffer, int count, int flags);
// Shuts the connection down, which wakes a blocked recv. The descriptor
// itself stays reserved until the process ends, so a late send from another
// thread fails instead of landing on a reused descriptor number.
int soclose(int socket);

// The services database, thread-safe: 0 and the port, in network byte order,
// through port when found; 1 when not.
int getservbyname(const char* name, const char* protocol, USHORT* port);
void endservent();

constexpr USHORT bswap(USHORT v) {
    return static_cast<USHORT>((v << 8) | (v >> 8));
}
// htons and ntohs; named apart from the C library's, which may be macros.
constexpr USHORT toNetworkOrder(USHORT v) {
    return std::endian::native == std::endian::little ? bswap(v) : v;
}
constexpr USHORT toHostOrder(USHORT v) {
    return toNetworkOrder(v);
}

}  // namespace tcpip

// The TCP/IP stack: IPv4 stream sockets and the resolver, in the BSD calling
// forms. The socket calls live in namespace tcpip so they never clash with
// the C library's own names.
#pragma once

#include <bit>

#include "platform/os2types.h"

namespace tcpip {

constexpr int AF_INET_ = 2;
constexpr int SOCK_STREAM_ = 1;

// The 16-byte IPv4 socket address record, port and address in network order.
struct SockAddrIn {
    USHORT family;
    USHORT port;
    ULONG address;
    UCHAR zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

// What a host lookup returns: the official name and the first addresses.
struct HostEnt {
    char name[256];     // official name, NUL-terminated (cut at 255 bytes)
    int addressLength;  // 4 for IPv4, 0 when the entry has no address
    int addressCount;
    ULONG addresses[8];  // network byte order
};

// 0 when the stack runs, 1 when it does not (no socket can be made).
int sock_init();
int socket(int family, int type, int protocol);                  // descriptor >= 1, or -1
int connect(int socket, const SockAddrIn* address, int length);  // 0 or -1
// One send call per block; several threads may send on one socket. Returns the
// count sent or -1.
int send(int socket, const void* bytes, int count, int flags);
// Sends as much of the block as the socket takes within about timeoutMs:
// the count sent (possibly less than count, possibly 0), or -1 on error. For
// a sender that must look at other things while the peer doesn't read.
int sendWithin(int socket, const void* bytes, int count, ULONG timeoutMs);
// Blocks until data; the count, 0 when the host closed, -1 on error. Returns
// when another thread calls soclose on the socket.
int recv(int socket, void* buffer, int count, int flags);
// Shuts the connection down, which wakes a blocked recv. The descriptor itself
// stays reserved until the process ends, so a late send from another thread
// fails instead of landing on a reused descriptor number.
int soclose(int socket);

// Resolver, thread-safe: each returns 0 and fills the record when found, 1
// when not.
int gethostbyname(const char* name, HostEnt* entry);
int gethostbyaddr(const void* address, int length, int family, HostEnt* entry);
ULONG inet_addr(const char* dotted);  // network order; 0xFFFFFFFF when malformed
// Port in network byte order through port.
int getservbyname(const char* name, const char* protocol, USHORT* port);
void endhostent();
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

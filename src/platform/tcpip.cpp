// Stream sockets of both address families, non-blocking connects with their
// wait, and a thread-safe resolver. The relay's socket is shut down, never
// closed, by soclose: the threads that send on it read its number without a
// lock, and a closed number could be handed to the next file the process
// opens, where a late send would land. Only a socket that never became the
// relay's (a connect that failed or lost) is closed.
#include "platform/tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/exitlist.h"
#include "platform/stream_writes.h"

namespace {

// A send that never waits.
ssize_t sendSome(int socket, const void* bytes, size_t count) {
    return ::send(socket, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// How a send that never waits failed, from errno: the peer's close (a reset,
// or a socket the peer has shut) is told apart from every other error.
int sendFailure() {
    return errno == EPIPE || errno == ECONNRESET ? tcpip::peerClosed : -1;
}

constexpr StreamWrites socketWrites{sendSome, sendFailure};

}  // namespace

namespace tcpip {
namespace {

// Keeps a new socket off 0 ("no handle") and 1 (the screen).
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// The reserved ports an rlogin client takes its source port from.
constexpr int firstReservedPort = 1023;
constexpr int lastReservedPort = 512;

// Binds the socket to the wildcard address and the highest free reserved
// port from *next down; *next is then the port below it. False when none
// could be bound: the process may not (no privilege), or every one is taken;
// *next is then 0 and the socket stays unbound.
bool bindReserved(int fd, int family, int* next) {
    for (int port = *next; port >= lastReservedPort; --port) {
        sockaddr_storage local{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
            in6->sin6_port = htons(USHORT(port));
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_ANY);
            in4->sin_port = htons(USHORT(port));
            length = sizeof *in4;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) == 0) {
            *next = port - 1 >= lastReservedPort ? port - 1 : 0;
            return true;
        }
        if (errno != EADDRINUSE) break;  // EACCES: not for this account
    }
    *next = 0;
    return false;
}

void copyName(HostEnt* entry, const char* name) {
    // Cut at 255 bytes: the record keeps the name with its NUL.
    const size_t length = name ? strnlen(name, sizeof entry->name - 1) : 0;
    if (length != 0) std::memcpy(entry->name, name, length);
    entry->name[length] = '\0';
}

// The socket address record for an address and a port in host order.
socklen_t toSockaddr(const IpAddress& address, USHORT port, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    if (address.family == AddressFamily::ipv6) {
        auto* to = reinterpret_cast<sockaddr_in6*>(out);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(port);
        std::memcpy(&to->sin6_addr, address.bytes, 16);
        to->sin6_scope_id = address.scope;
        return sizeof *to;
    }
    auto* to = reinterpret_cast<sockaddr_in*>(out);
    to->sin_family = AF_INET;
    to->sin_port = htons(port);
    std::memcpy(&to->sin_addr, address.bytes, 4);
    return sizeof *to;
}

// The address of a record the resolver returned; false for another family.
bool fromSockaddr(const sockaddr* from, IpAddress* address) {
    *address = IpAddress{};
    if (from->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        address->family = AddressFamily::ipv6;
        std::memcpy(address->bytes, &in6->sin6_addr, 16);
        address->scope = in6->sin6_scope_id;
        return true;
    }
    if (from->sa_family == AF_INET) {
        address->family = AddressFamily::ipv4;
        std::memcpy(address->bytes, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, 4);
        return true;
    }
    return false;
}

bool sameAddress(const IpAddress& a, const IpAddress& b) {
    return a.family == b.family && a.scope == b.scope && std::memcmp(a.bytes, b.bytes, 16) == 0;
}

void addOnce(AddressList& list, const IpAddress& address) {
    for (int i = 0; i < list.count; ++i) {
        if (sameAddress(list.addresses[i], address)) return;
    }
    if (list.count < maxHostAddresses) list.addresses[list.count++] = address;
}

}  // namespace

int sock_init() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
}

int send(int socket, const void* bytes, int count, int flags) {
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    const char* at = static_cast<const char*>(bytes);
    int sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(socket, at + sent, size_t(count - sent), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            parkIfEnding();
            return -1;
        }
        sent += int(n);
    }
    parkIfEnding();
    return sent;
}

int sendWithin(int socket, const void* bytes, int count, ULONG timeoutMs) {
    return writeWithin(socket, bytes, count, timeoutMs, socketWrites);
}

int sendNow(int socket, const void* bytes, int count) {
    return writeNow(socket, bytes, count, socketWrites);
}

int waitDataOrRoom(int socket) {
    return waitDataOrRoomOn(socket);
}

int recv(int socket, void* buffer, int count, int flags) {
    parkIfEnding();
    if (count < 0 || (!buffer && count > 0)) return -1;
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size_t(count), flags);
    } while (n < 0 && errno == EINTR);
    parkIfEnding();
    if (n >= 0) return int(n);
    // A reset comes after everything the peer sent before it (the kernel
    // hands that out first): the peer closed with bytes of ours unread, or
    // threw the connection away. Either way nothing more will come.
    return errno == ECONNRESET ? tcpip::peerClosed : -1;
}

int soclose(int socket) {
    if (::shutdown(socket, SHUT_RDWR) == 0) return 0;
    // A socket that never connected, or whose peer is gone, has nothing left
    // to shut down; only a number that is no socket at all is an error.
    return errno == ENOTCONN ? 0 : -1;
}

bool parseNumericAddress(const char* text, IpAddress* address) {
    if (!text || !address) return false;
    *address = IpAddress{};
    // inet_aton, not inet_pton, for IPv4: the short and hexadecimal forms
    // have always been taken as addresses here.
    in_addr v4{};
    if (inet_aton(text, &v4) != 0) {
        // inet_aton stops at the first blank; an address is the whole text.
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c == ' ' || (*c >= '\t' && *c <= '\r')) return false;
        }
        address->family = AddressFamily::ipv4;
        std::memcpy(address->bytes, &v4, 4);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) return false;
    const bool ok = found->ai_addr && fromSockaddr(found->ai_addr, address);
    freeaddrinfo(found);
    return ok;
}

int resolveName(const char* name, HostEnt* entry) {
    if (!name || !entry) return 1;
    *entry = HostEnt{};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 1;
    copyName(entry, found->ai_canonname && *found->ai_canonname ? found->ai_canonname : name);
    // getaddrinfo has already put them in the order to try (RFC 6724).
    for (addrinfo* a = found; a; a = a->ai_next) {
        IpAddress address;
        if (a->ai_addr && fromSockaddr(a->ai_addr, &address)) addOnce(entry->list, address);
    }
    freeaddrinfo(found);
    return entry->list.count > 0 ? 0 : 1;
}

int nameOfAddress(const IpAddress& address, HostEnt* entry) {
    if (!entry || address.family == AddressFamily::none) return 1;
    *entry = HostEnt{};
    sockaddr_storage from;
    const socklen_t length = toSockaddr(address, 0, &from);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return 1;
    }
    copyName(entry, host);
    entry->list.count = 1;
    entry->list.addresses[0] = address;
    return 0;
}

int formatAddress(const IpAddress& address, char* text) {
    text[0] = '\0';
    if (address.family == AddressFamily::ipv4) {
        if (!inet_ntop(AF_INET, address.bytes, text, addressTextSize)) return 0;
        return int(std::strlen(text));
    }
    if (address.family != AddressFamily::ipv6) return 0;
    if (!inet_ntop(AF_INET6, address.bytes, text, addressTextSize)) return 0;
    int length = int(std::strlen(text));
    if (address.scope != 0) {
        char zone[IF_NAMESIZE];
        const char* zoneText = if_indextoname(address.scope, zone);
        char number[16];
        if (!zoneText) {
            std::snprintf(number, sizeof number, "%u", unsigned(address.scope));
            zoneText = number;
        }
        length += std::snprintf(text + length, size_t(addressTextSize - length), "%%%s", zoneText);
        if (length >= addressTextSize) length = addressTextSize - 1;
    }
    return length;
}

namespace {

ConnectFault faultOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectFault::refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
            return ConnectFault::unreachable;
        case ETIMEDOUT:
            return ConnectFault::noAnswer;
        default:
            return ConnectFault::other;
    }
}

void noteFault(ConnectFault* fault, int error) {
    if (fault != nullptr) *fault = faultOf(error);
}

}  // namespace

bool mayBindReservedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int next = firstReservedPort;
    const bool bound = bindReserved(fd, AF_INET, &next);
    ::close(fd);
    return bound;
}

int startConnect(const IpAddress& address, USHORT port, int* socket, bool reservedSource,
                 ConnectFault* fault) {
    parkIfEnding();
    if (!socket || address.family == AddressFamily::none) return -1;
    const int family = address.family == AddressFamily::ipv6 ? AF_INET6 : AF_INET;
    sockaddr_storage to;
    const socklen_t length = toSockaddr(address, port, &to);
    // The reserved port to try next; 0 once there is none to try.
    int nextReserved = reservedSource ? firstReservedPort : 0;
    for (;;) {
        const int fd =
            aboveStandard(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd < 0) return -2;
        const bool reserved = nextReserved != 0 && bindReserved(fd, family, &nextReserved);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0) {
            if (finishConnect(fd, fault) == 0) {
                *socket = fd;
                return 0;
            }
            ::close(fd);
            return -1;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // After EINTR the kernel goes on with the connect, as after EINPROGRESS.
            *socket = fd;
            return 1;
        } else if (reserved && (errno == EADDRNOTAVAIL || errno == EADDRINUSE)) {
            // That port still has a connection to this very host (in
            // TIME_WAIT, say): the next one down may not.
            ::close(fd);
            continue;
        }
        noteFault(fault, errno);
        ::close(fd);
        return -1;
    }
}

int waitHostEvents(int socket, bool wantRoom) {
    pollfd p{socket, 0, 0};
    if (waitStream(socket, short(POLLIN | POLLPRI | (wantRoom ? POLLOUT : 0)), &p.revents) != 0) {
        return -1;
    }
    int found = 0;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) found |= socketHasData;
    if ((p.revents & POLLPRI) != 0) found |= socketHasUrgent;
    if ((p.revents & POLLOUT) != 0) found |= socketHasRoom;
    return found;
}

int recvUrgent(int socket, UCHAR* byte) {
    parkIfEnding();
    ssize_t n;
    do {
        n = ::recv(socket, byte, 1, MSG_OOB | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    parkIfEnding();
    if (n == 1) return 1;
    // EINVAL: none, or taken already; EAGAIN: announced but not arrived.
    if (n == 0 || errno == EINVAL || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
}

int atUrgentMark(int socket) {
    const int at = sockatmark(socket);
    return at < 0 ? -1 : at;
}

int keepUrgentInline(int socket) {
    const int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0 ? 0 : -1;
}

ConnectWait waitForConnects(const int* sockets, int count, HFILE caller, ULONG timeoutMs,
                            int* index) {
    parkIfEnding();
    constexpr int most = maxHostAddresses + 1;
    pollfd fds[most];
    int n = 0;
    for (int i = 0; i < count && n < maxHostAddresses; ++i) fds[n++] = {sockets[i], POLLOUT, 0};
    const int watched = n;
    if (caller != 0) fds[n++] = {int(caller), POLLRDHUP, 0};
    const int ready = poll(fds, nfds_t(n), timeoutMs > INT32_MAX ? -1 : int(timeoutMs));
    parkIfEnding();
    if (ready <= 0) return ConnectWait::timedOut;  // EINTR too: the caller's clock decides
    if (caller != 0 && fds[watched].revents != 0) return ConnectWait::callerEvent;
    for (int i = 0; i < watched; ++i) {
        if (fds[i].revents != 0) {
            *index = i;
            return ConnectWait::socketDone;
        }
    }
    return ConnectWait::timedOut;
}

int finishConnect(int socket, ConnectFault* fault) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        noteFault(fault, error);
        return -1;
    }
    // Not yet finished (a spurious wake-up) counts as not connected either.
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        noteFault(fault, errno);
        return -1;
    }
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        noteFault(fault, errno);
        return -1;
    }
    return 0;
}

void closeSocket(int socket) {
    if (socket > 2) ::close(socket);
}

int getservbyname(const char* name, const char* protocol, USHORT* port) {
    if (!name || !port) return 1;
    std::vector<char> scratch(1024);
    servent entry{};
    servent* found = nullptr;
    for (;;) {
        int rc = getservbyname_r(name, protocol, &entry, scratch.data(), scratch.size(), &found);
        if (rc == ERANGE && scratch.size() < 65536) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return 1;
        *port = USHORT(found->s_port);
        return 0;
    }
}

void endservent() {}

int watchConnection(int socket) {
    const int on = 1;
    const int idle = keepAliveIdleSeconds;
    const int interval = keepAliveIntervalSeconds;
    const int probes = keepAliveProbes;
    const unsigned timeout = userTimeoutMs;
    int failed = 0;
    failed |= setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    failed |= setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    failed |= setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    failed |= setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    failed |= setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    return failed != 0 ? -1 : 0;
}

}  // namespace tcpip

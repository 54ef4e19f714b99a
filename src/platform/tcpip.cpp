// IPv4 stream sockets and a thread-safe resolver. A socket is shut down, never
// closed, by soclose: the threads that send on it read its number without a
// lock, and a closed number could be handed to the next file the process
// opens, where a late send would land.
#include "platform/tcpip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/exitlist.h"

namespace tcpip {
namespace {

// Keeps a new socket off 0 ("no handle") and 1 (the screen).
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void copyName(HostEnt* entry, const char* name) {
    // Cut at 255 bytes: the record keeps the name with its NUL.
    const size_t length = name ? strnlen(name, sizeof entry->name - 1) : 0;
    if (length != 0) std::memcpy(entry->name, name, length);
    entry->name[length] = '\0';
}

// Waits for a connect that EINTR interrupted; the kernel carries on with it.
int finishConnect(int fd) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
    return 0;
}

}  // namespace

int sock_init() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
}

int socket(int family, int type, int protocol) {
    if (family != AF_INET_ || type != SOCK_STREAM_) return -1;
    return aboveStandard(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
}

int connect(int socket, const SockAddrIn* address, int length) {
    parkIfEnding();
    if (!address || length < int(sizeof(SockAddrIn))) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = address->port;
    to.sin_addr.s_addr = address->address;
    int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINTR) rc = finishConnect(socket);
    parkIfEnding();
    return rc == 0 ? 0 : -1;
}

int send(int socket, const void* bytes, int count, int flags) {
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    const char* at = static_cast<const char*>(bytes);
    int sent = 0;
    while (sent < count) {
        ssize_t n = ::send(socket, at + sent, size_t(count - sent), flags | MSG_NOSIGNAL);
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
    parkIfEnding();
    if (count < 0 || (!bytes && count > 0)) return -1;
    const char* at = static_cast<const char*>(bytes);
    int sent = 0;
    for (;;) {
        while (sent < count) {
            ssize_t n =
                ::send(socket, at + sent, size_t(count - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += int(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                parkIfEnding();
                return -1;
            }
        }
        if (sent == count) break;
        // No room: wait once for the peer to read, then report what went.
        pollfd p{socket, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, int(timeoutMs));
        } while (ready < 0 && errno == EINTR);
        parkIfEnding();
        if (ready < 0) return -1;
        if (ready == 0 || timeoutMs == 0) break;
        timeoutMs = 0;  // one wait per call: the caller checks its side in between
    }
    parkIfEnding();
    return sent;
}

int recv(int socket, void* buffer, int count, int flags) {
    parkIfEnding();
    if (count < 0 || (!buffer && count > 0)) return -1;
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size_t(count), flags);
    } while (n < 0 && errno == EINTR);
    parkIfEnding();
    return n < 0 ? -1 : int(n);
}

int soclose(int socket) {
    if (::shutdown(socket, SHUT_RDWR) == 0) return 0;
    // A socket that never connected, or whose peer is gone, has nothing left
    // to shut down; only a number that is no socket at all is an error.
    return errno == ENOTCONN ? 0 : -1;
}

int gethostbyname(const char* name, HostEnt* entry) {
    if (!name || !entry) return 1;
    *entry = HostEnt{};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 1;
    copyName(entry, found->ai_canonname && *found->ai_canonname ? found->ai_canonname : name);
    for (addrinfo* a = found; a && entry->addressCount < 8; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        ULONG address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (int i = 0; i < entry->addressCount; ++i) seen = seen || entry->addresses[i] == address;
        if (!seen) entry->addresses[entry->addressCount++] = address;
    }
    freeaddrinfo(found);
    entry->addressLength = entry->addressCount > 0 ? 4 : 0;
    return 0;
}

int gethostbyaddr(const void* address, int length, int family, HostEnt* entry) {
    if (!address || !entry || length != 4 || family != AF_INET_) return 1;
    *entry = HostEnt{};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, address, 4);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), sizeof from, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0) {
        return 1;
    }
    copyName(entry, host);
    entry->addressLength = 4;
    entry->addressCount = 1;
    entry->addresses[0] = from.sin_addr.s_addr;
    return 0;
}

ULONG inet_addr(const char* dotted) {
    return dotted ? ::inet_addr(dotted) : 0xFFFFFFFFu;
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

void endhostent() {}
void endservent() {}

}  // namespace tcpip

// What a descriptor handed over by a BBS is: one the door was started with,
// an open, connected stream socket or something else.
#include "platform/stream_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <bitset>

#include "platform/exitlist.h"
#include "platform/tcpip.h"

namespace {

// Descriptors below this are noted at the start; a larger one is taken as
// handed over whenever it is open (no door opens that many of its own).
constexpr int notedHandles = 1024;
std::bitset<notedHandles> openAtStart;
std::atomic<bool> noted{false};

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

void noteHandedOverHandles() {
    for (int fd = 0; fd < notedHandles; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        openAtStart[size_t(fd)] = flags != -1;
        // What the BBS handed over (the caller's line above all) is the
        // door's alone, never a program's that the door runs; the flag is
        // the descriptor's own, so the BBS's copy keeps its own.
        if (fd > 2 && flags != -1 && (flags & FD_CLOEXEC) == 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    noted.store(true, std::memory_order_release);
}

bool isHandedOverHandle(HFILE handle) {
    if (handle > 0x7FFFFFFF) return false;
    const int fd = int(handle);
    PlatformCall call;
    if (!isOpen(fd)) return false;
    if (!noted.load(std::memory_order_acquire) || fd >= notedHandles) return true;
    return openAtStart[size_t(fd)];
}

bool isConnectedStreamSocket(HFILE handle) {
    if (handle > 0x7FFFFFFF) return false;
    PlatformCall call;
    const int fd = int(handle);
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    // A listening or never-connected socket has no peer; one whose peer has
    // gone still names it, and the first read then finds the hang-up.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

void watchCallerConnection(HFILE handle) {
    if (handle > 0x7FFFFFFF) return;
    PlatformCall call;
    const int fd = int(handle);
    int protocol = 0;
    socklen_t length = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
        protocol != IPPROTO_TCP) {
        return;
    }
    tcpip::watchConnection(fd);
}

// What a descriptor handed over by a BBS is: an open, connected stream socket
// or something else.
#include "platform/stream_socket.h"

#include <sys/socket.h>

#include "platform/exitlist.h"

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

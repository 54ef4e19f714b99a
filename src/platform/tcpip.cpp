// Sockets and resolver. (being written)
#include "platform/tcpip.h"

namespace tcpip {
int sock_init() { return 0; }
int socket(int, int, int) { return -1; }
int connect(int, const SockAddrIn*, int) { return -1; }
int send(int, const void*, int, int) { return -1; }
int recv(int, void*, int, int) { return -1; }
int soclose(int) { return 0; }
int gethostbyname(const char*, HostEnt*) { return 1; }
int gethostbyaddr(const void*, int, int, HostEnt*) { return 1; }
ULONG inet_addr(const char*) { return 0xFFFFFFFFu; }
int getservbyname(const char*, const char*, USHORT*) { return 1; }
void endhostent() {}
void endservent() {}
}  // namespace tcpip

// Connecting to the chosen host: port and address from the lookups, a TCP
// socket, the connect, and the line that tells the caller where it goes.
#include "net/connect.h"

#include <cstring>

#include "config/options.h"
#include "line/caller_output.h"
#include "net/lookup.h"
#include "platform/os2.h"

namespace {

constexpr USHORT defaultTelnetPort = 23;

bool startsWithDigit(const char* text) {
    return text != nullptr && text[0] >= '0' && text[0] <= '9';
}

// Copies at most limit bytes of text to out; returns the count copied.
int copyCut(char* out, const char* text, size_t limit) {
    const size_t length = strnlen(text, limit);
    std::memcpy(out, text, length);
    return static_cast<int>(length);
}

// Writes the address as a.b.c.d, the byte first in network order first.
int formatAddress(char* out, ULONG address) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    int pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out[pos++] = '.';
        pos += formatDecimal(out + pos, bytes[i], 0);
    }
    return pos;
}

}  // namespace

int buildConnectLine(char* line, const char* officialName, ULONG address, const char* service,
                     int serviceNamed, uint16_t port) {
    static constexpr char lead[] = "Connected to ";
    static constexpr char open[] = " (";
    static constexpr char byService[] = ") using service ";
    static constexpr char byPort[] = ") on port ";
    static constexpr char end[] = "\r\n";

    char addressText[16];
    const int addressLength = formatAddress(addressText, address);
    char tail[32];  // ") on port 65535" at most
    int tailLength = 0;
    const bool named = serviceNamed == 1 && service != nullptr;
    if (named) {
        tailLength = copyText(tail, byService);
    } else {
        tailLength = copyText(tail, byPort);
        tailLength += formatDecimal(tail + tailLength, port, 0);
    }

    // The host name and the service name are the only pieces of unbounded
    // length. Whatever the fixed pieces leave is shared between them: a short
    // one gives its room to the other, and two long ones get half each.
    const size_t fixed = sizeof lead - 1 + sizeof open - 1 + addressLength + tailLength +
                         sizeof end - 1 + 1;  // + the terminating NUL
    const size_t room = connectLineSize - fixed;
    const size_t nameLength = std::strlen(officialName);
    const size_t serviceLength = named ? std::strlen(service) : 0;
    size_t nameTake = nameLength;
    size_t serviceTake = serviceLength;
    if (nameTake + serviceTake > room) {
        const size_t half = room / 2;
        if (nameTake <= half) {
            serviceTake = room - nameTake;
        } else if (serviceTake <= room - half) {
            nameTake = room - serviceTake;
        } else {
            nameTake = half;
            serviceTake = room - half;
        }
    }

    int pos = copyText(line, lead);
    pos += copyCut(line + pos, officialName, nameTake);
    pos += copyText(line + pos, open);
    std::memcpy(line + pos, addressText, addressLength);
    pos += addressLength;
    std::memcpy(line + pos, tail, tailLength);
    pos += tailLength;
    if (named) pos += copyCut(line + pos, service, serviceTake);
    pos += copyText(line + pos, end);
    return pos;
}

int connectHost(Relay& r, char* line, int index) {
    if (r.running == 0) return r.exitCode;
    HostEntry& host = r.hosts[index];

    tcpip::SockAddrIn address{};
    address.family = tcpip::AF_INET_;

    if (host.service != nullptr) {
        r.svcLookup.service = host.service;
        r.svcLookup.portOut = &host.port;
        r.svcLookup.foundOut = &host.serviceNamed;
        if (lookupService(r, index) == 1) {
            say(r, "Timeout reading services database, using port 23.\r\n");
        }
    }
    if (host.port == 0) host.port = defaultTelnetPort;
    address.port = tcpip::toNetworkOrder(host.port);

    r.hostLookup.addrOut = &address;
    lookupHost(r, index);
    const tcpip::HostEnt* entry = r.hostLookup.entry;

    // A dotted-decimal address goes on without a name; a host name must resolve.
    if (r.hostLookup.resolved == 0 && !startsWithDigit(host.name)) {
        say(r, "Can't resolve host name.\r\n");
        return stop(r, exitNetwork, threadMain);
    }

    const int socket = tcpip::socket(tcpip::AF_INET_, tcpip::SOCK_STREAM_, 0);
    r.socket = socket;
    if (socket < 1) {
        say(r, "Can't get socket descriptor!\r\n");
        return stop(r, exitNetwork, threadMain);
    }
    r.hostAddress = address.address;

    buildConnectLine(line, entry != nullptr ? entry->name : "unknown host", address.address,
                     host.service, host.serviceNamed, host.port);

    const tcpip::SockAddrIn target = address;
    if (tcpip::connect(socket, &target, sizeof target) == -1) {
        if (entry != nullptr) {
            say(r, "Can't connect to host ");
            say(r, entry->name);
            say(r, ".\r\n");
        } else {
            say(r, "Can't connect to unknown host.\r\n");
        }
        return stop(r, exitRefused, threadMain);
    }
    r.socketOpen = 1;
    return 0;
}

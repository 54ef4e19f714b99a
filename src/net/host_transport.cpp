// The two transports a host is reached through today: a TCP socket and a
// program's pseudo-terminal, each a row of platform calls.
#include "net/host_transport.h"

#include "platform/program_terminal.h"
#include "platform/tcpip.h"

namespace {

int socketReceive(int socket, void* buffer, int count) {
    return tcpip::recv(socket, buffer, count, 0);
}

}  // namespace

const HostTransport socketTransport{
    .receive = socketReceive,
    .sendWithin = tcpip::sendWithin,
    .sendNow = tcpip::sendNow,
    .waitDataOrRoom = tcpip::waitDataOrRoom,
    .shutDown = tcpip::soclose,
    .waitWithUrgent = tcpip::waitHostEvents,
    .receiveUrgent = tcpip::recvUrgent,
    .atUrgentMark = tcpip::atUrgentMark,
    .keepUrgentInline = tcpip::keepUrgentInline,
};

const HostTransport programTransport{
    .receive = programTerminal::receive,
    .sendWithin = programTerminal::sendWithin,
    .sendNow = programTerminal::sendNow,
    .waitDataOrRoom = programTerminal::waitDataOrRoom,
    .shutDown = programTerminal::shutDown,
    .waitWithUrgent = nullptr,
    .receiveUrgent = nullptr,
    .atUrgentMark = nullptr,
    .keepUrgentInline = nullptr,
};

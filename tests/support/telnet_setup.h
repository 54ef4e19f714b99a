// The set-up the telnet unit tests share: the host's connection as a local
// socket pair, the relay as the telnet receive loop finds it in each mode,
// and the commands the transcripts are written with.
#pragma once

#include <cstdint>
#include <string>

namespace varneltest {

// Moves a descriptor clear of 0 to 2: other tests in this process may have
// closed those, and a handle of 0 means "none" to the relay.
int aboveStandard(int fd);

// A connected local stream socket pair standing for the host's connection:
// *mine the door's end, *peer the host's, both clear of 0 to 2. False when
// it can't be made.
bool openHostPair(int* mine, int* peer);

// Everything waiting on fd now, without waiting for more.
std::string drainNow(int fd);

// Modes the relay can be in before the host's first byte.
enum class TelnetMode {
    standard,      // defaults: BINARY wanted both ways, ECHO asked of the host
    binary8,       // O=8: BINARY in force from the start
    plain,         // no graphics (ansiCaller 0): no BINARY, no TERMINAL-TYPE
    plainBinary8,  // O=7 and O=8: BINARY in force, but the caller's line is 7-bit
};

// The global relay reset and running as the receive loop finds it, the
// screen off, talking to the host on socket (not owned: a stop doesn't shut
// it down), in the given mode.
void relayForTelnet(int socket, TelnetMode mode);

// IAC verb option.
std::string telnetCommand(uint8_t verb, uint8_t option);
// IAC SB TERMINAL-TYPE SEND IAC SE.
std::string termTypeSend();
// IAC SB TERMINAL-TYPE IS name IAC SE.
std::string termTypeIs(const std::string& name);

}  // namespace varneltest

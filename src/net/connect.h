// Connecting to the chosen host and building the connect line.
#pragma once

#include <cstdint>
#include <string>

#include "core/relay.h"

constexpr int connectLineSize = 256;  // bytes

// 0 when connected; otherwise the exit code in force after its stop.
int connectHost(Relay& r, char* line, int index);
// The open hook of the kinds reached over TCP (net/host_kind.h): connectHost,
// and a failure that left the relay running ends it with exit code 3. 0, or
// 1 once the relay has been stopped.
int openSocket(Relay& r, int index, char* connectLine);

// Builds "Connected to <name> (<address>) on port <n>\r\n" (or ") using
// service <service>\r\n" when serviceNamed is 1) into line, cutting the name
// and the service name so that the line and its NUL fit connectLineSize
// bytes. The address is written in its usual text form (a.b.c.d, or IPv6
// such as 2001:db8::7). Returns the length without the NUL.
int buildConnectLine(char* line, const char* officialName, const tcpip::IpAddress& address,
                     const char* service, int serviceNamed, uint16_t port);

// Test hook: the bound on the whole connect in milliseconds (connectBoundMs
// unless set). Only the main of a test build calls it, so that a host that
// never answers is given up in seconds; the program never does, and nothing
// a caller, a sysop's option or a drop file sets reaches it.
void setConnectBoundMs(uint32_t boundMs);

// One address that was tried and why it didn't connect.
struct ConnectTry {
    tcpip::IpAddress address;
    tcpip::ConnectFault fault;
};

// The sysop's line for a host that couldn't be reached (without "varnel: "):
// the entry as given in A=, the name, and each address tried with its port
// and what became of it; boundMs is the bound a silent address was given.
std::string connectFailureText(const char* given, const char* name, uint16_t port,
                               const ConnectTry* tries, int count, uint32_t boundMs);

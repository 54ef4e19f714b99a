// Connecting to the chosen host and building the connect line.
#pragma once

#include <cstdint>

#include "core/relay.h"

constexpr int connectLineSize = 256;  // bytes

// 0 when connected; otherwise the exit code in force after its stop.
int connectHost(Relay& r, char* line, int index);

// Builds "Connected to <name> (<a.b.c.d>) on port <n>\r\n" (or ") using service
// <service>\r\n" when serviceNamed is 1) into line, cutting the name and the
// service name so that the line and its NUL fit connectLineSize bytes.
// address is in network byte order. Returns the length without the NUL.
int buildConnectLine(char* line, const char* officialName, uint32_t address, const char* service,
                     int serviceNamed, uint16_t port);

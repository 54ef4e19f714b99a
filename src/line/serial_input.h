// The serial input thread: the caller's typing on the line, converted for the
// telnet mode in force, to the host.
#pragma once

#include <cstdint>

#include "core/relay.h"

constexpr uint32_t serialReadMax = 1021;  // bytes asked per read

void serialThreadMain(void* relayPointer);
int sendToHost(Relay& r, const uint8_t* bytes, uint32_t count);

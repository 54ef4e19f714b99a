// Connecting to the chosen host and building the connect line.
#pragma once

#include "core/relay.h"

constexpr int connectLineSize = 256;  // bytes

// 0 when connected; otherwise the exit code in force after its stop.
int connectHost(Relay& r, char* line, int index);

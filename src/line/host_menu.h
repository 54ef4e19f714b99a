// Line input from the caller's line, and the menu that picks a host.
#pragma once

#include "core/relay.h"

// Characters in the line (0..size-1); -2 after Ctrl-D; -1 when the carrier
// is gone, there is no port or reading failed.
int readLine(Relay& r, char* buffer, int size);
// 1..hostCount; 0 for 0, a bad answer or no answer; -1 when writing failed.
int hostMenu(Relay& r);

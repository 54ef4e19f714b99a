// Caller output. (being written)
#include "line/caller_output.h"

unsigned filterScreen(ScreenFilter&, const uint8_t*, unsigned, uint8_t*) { return 0; }
int toCaller(Relay&, const void*, uint32_t) { return 1; }
int say(Relay&, const char*) { return 1; }

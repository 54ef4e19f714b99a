// Receive loop and decoder. (being written)
#include "net/telnet.h"

int decodeBlock(Relay&, TelnetDecoder&, const uint8_t*, uint32_t, uint8_t*, uint32_t* n) { *n = 0; return 0; }
int receiveLoop(Relay& r) { return r.exitCode; }

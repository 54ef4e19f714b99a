// Negotiation. (being written)
#include "net/telnet.h"

int negotiate(Relay&, uint8_t*) { return 0; }
int answerOption(Relay&, TelnetOption&, uint8_t*, int&, uint8_t, const char*) { return 0; }

// Serial input thread. (being written)
#include "line/serial_input.h"

void serialThreadMain(void*) {}
int sendToHost(Relay&, const uint8_t*, uint32_t) { return 1; }

// Serial port. (being written)
#include "line/serial_port.h"

void RelayBase::makePortName() {}
int RelayBase::openPort() { return 0; }
int checkCarrier(Relay&, uint8_t) { return 1; }
void carrierLost(Relay&, uint8_t) {}

// The caller's serial line: opening and setting it up (RelayBase::openPort,
// RelayBase::makePortName) and watching its carrier.
#pragma once

#include <cstdint>

#include "core/relay.h"

// 0 carrier present (or not checked); 1 no port, carrier lost, or status
// unreadable (the last two after a message and a stop).
int checkCarrier(Relay& r, uint8_t threadCode);

// The caller hung up: the line leaves the outputs, "Carrier lost.\r\n" goes to
// the screen and capture log, and the relay stops with exit code 2.
void carrierLost(Relay& r, uint8_t threadCode);

// How the relay paces the caller's line, by what the line is.
#include "line/line_pacing.h"

LinePacing pacingFor(bool hasLine, LineDevice device) {
    if (hasLine && (device == LineDevice::pseudoTerminal || device == LineDevice::socket)) {
        return LinePacing{false, relayBufferMax, relayBufferMax};
    }
    return LinePacing{};
}

void choosePacing(Relay& r) {
    const HFILE line = r.portHandle;
    r.pacing = pacingFor(line != 0, line != 0 ? lineDeviceOf(line) : LineDevice::other);
}

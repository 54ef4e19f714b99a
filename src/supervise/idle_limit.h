// The idle limit ("I="): a call in which neither the caller nor the host has
// sent anything for that many minutes ends as a used-up time limit does, so a
// host that stopped answering, or a caller who walked away, frees the node.
#pragma once

#include <cstdint>

class Relay;

constexpr uint32_t maxIdleMinutes = 1440;  // one day, as for the time limit

// The caller's or the host's data: the idle time starts again. The receive
// loops call it for every block with data for the caller, the host sender
// for every block of the caller's (or a key at the door's console). Telnet
// commands on either side (option answers, window sizes, keep-alive NOPs)
// are not data and don't count. Nothing is done without an idle limit.
void noteActivity(Relay& r);

// Thread body, started by the main flow when relay.idleLimitMinutes is not 0,
// with the relay as its argument. One minute before the end it warns the
// caller ("No activity: 1 minute to go.\r\n"; not for a limit of one minute,
// where the warning would follow every pause); at the end it says "Your idle
// time limit has been exceeded.  Please call again.\r\n" and stops the relay
// with exit code 0 and thread code 3. Both lines also go to the debug file.
// Activity after the warning starts the count again, with a warning of its
// own. Like the time limit, its waits are not cut short by an earlier end.
void idleThreadMain(void* relayPointer);

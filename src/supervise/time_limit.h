// The caller's time limit.
#pragma once

#include <cstdint>

class Relay;
enum class StopCause : uint8_t;

constexpr uint32_t maxLimitMinutes = 1440;  // one day
constexpr uint32_t warningMs = 300000;      // the warning comes five minutes before the end

// Thread body, started by the main flow when relay.timeLimitMinutes is not 0,
// with the relay as its argument. Warns the caller ("5" and " minutes to
// go.\r\n") five minutes before the end when the limit is longer than that,
// then says the time-exceeded message and stops the relay with exit code 0
// and thread code 3. With a debug file open it notes both moments there, and
// first the priority the thread got (it asks for more than it needs, and a
// refusal for want of permission is no failure).
// All waiting is DosSleep, and the waits are not cut short by an earlier end.
void timerThreadMain(void* relayPointer);

// The end when a limit has run out (this one, or the idle limit): says
// message to the caller, writes it to the debug file when one is open, and
// stops the relay with exit code 0 and thread code 3, a normal end. When the
// debug file can't be written the relay stops with 255 instead, when the
// caller can't be told with 5.
void endForLimit(Relay& r, const char* message, StopCause cause);

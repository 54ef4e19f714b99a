// Everything that reaches the caller: the local screen (optionally through
// the screen filter), the caller's line with pacing and carrier checks, and
// the capture log.
#pragma once

#include <cstdint>

#include "core/relay.h"
#include "line/caller_telnet.h"

constexpr unsigned filterPendingMax = 16;  // bytes of a held candidate sequence
constexpr unsigned filterBufferSize = relayBufferMax + filterPendingMax;

// The screen filter's state; one per process, shared by all writers.
struct ScreenFilter {
    uint8_t filterState = 0;  // 0 text, 1 after ESC, 2 after ESC [, 3 after ESC [ ?
    uint8_t pendingSeq[filterPendingMax] = {};
    int pendingLen = 0;
};

// Runs n bytes (n <= relayBufferMax) through the filter into out, which holds
// filterBufferSize bytes; returns the count written.
unsigned filterScreen(ScreenFilter& filter, const uint8_t* in, unsigned n, uint8_t* out);

// To the screen, the caller's line and the capture log. On a line that speaks
// telnet the line gets every 0xFF doubled; the screen, the capture log and
// bytesToCaller get the data as passed. For a UTF-8 caller (r.utf8Caller)
// the bytes are CP437 and all of these get them as UTF-8.
int toCaller(Relay& r, const void* bytes, uint32_t count);
int say(Relay& r, const char* text);
// The door's own words in the middle of the relay (the escape key's prompt):
// ASCII, to the same places as say, but not in bytesToCaller, which counts
// what the host and the run's messages gave the caller.
int sayUncounted(Relay& r, const char* text);

// For a line that speaks telnet (r.callerTelnet): telnet commands (the
// door's answers to the caller's client) to the line alone, never inside a
// block of data, and not counted. 0, or 1 once the relay has stopped.
int toCallerLine(Relay& r, const uint8_t* bytes, uint32_t count);
// Sends the door's opening offers to such a line unless they have gone
// already; every write to the line does this first. 0, or 1 as toCaller.
int startCallerTelnet(Relay& r);
// The caller's telnet side, shared by whoever reads the line: line input
// during start-up, then the serial input thread.
CallerTelnet& callerTelnetMachine();

// Takes what the caller's client just reported of its terminal (its type,
// its window size) and whether it may still report them into the relay's
// record of the caller's terminal.
void noteCallerTerminal(Relay& r, const CallerTelnet& machine, const CallerDecoded& decoded);

// The caller's window is now rows x columns, whoever learned it (the
// caller's telnet client, the caller's terminal): the record of the caller's
// terminal takes it, and a recording of the call notes a change. 0 x 0 is
// unknown and changes nothing. Telling the host is callerSizeChanged's
// (line/serial_input.h), which comes through here.
void noteCallerSize(Relay& r, uint16_t rows, uint16_t columns);

// The serial input thread: the caller's typing on the line, converted for the
// telnet mode in force, to the host.
#pragma once

#include <cstdint>

#include "core/relay.h"
#include "line/typed_keys.h"

class CallerTelnet;

void serialThreadMain(void* relayPointer);
// Starts the serial input thread when there is a caller's line (the receive
// loops do, as they begin). 0, or 1 after saying it couldn't and stopping.
int startSerialInput(Relay& r);

// Takes one read of n bytes (at most lineReadMax) from the caller's line:
// answers the caller's telnet client (telnet, or nullptr for a plain line),
// sends the typed bytes and the client's commands to the host, each command
// in its place between the data and all of it in as few sends as the line's
// block size allows, and echoes the typing when the host doesn't (echo: room
// for 2 * lineReadMax bytes). in is decoded in place. 0, or 1 when the relay
// has stopped.
int takeTyped(Relay& r, LineConverter& converter, CallerTelnet* telnet, uint8_t* in, uint32_t n,
              uint8_t* echo);

// Sends the host what it is owed of the caller's terminal now (a terminal
// type or window answer that waited for the caller's client, a new window
// size). 0, or 1 when the relay has stopped.
int tellHostOfCaller(Relay& r);

// The caller's window has a new size: reported by the caller's telnet client
// (NAWS), or read again from the caller's line after it was resized. Every
// change of the caller's size during the run comes through here: it is
// recorded, and the host is told as its kind is (a telnet host that agreed
// to NAWS gets a report, an rlogin host that asked a window report, ssh's
// terminal the new size). Any thread. 0, or 1 when the relay has stopped.
int callerSizeChanged(Relay& r, uint16_t rows, uint16_t cols);

// How long a host that is told the caller's terminal only once (rlogin, SSH)
// waits for a telnet caller's client to tell it.
constexpr ULONG callerTerminalWaitMs = 1000;

// Before connecting: reads a telnet caller's line until its client has told
// its terminal type and window size (or refused), at most waitMs. Only the
// client's answers are taken; the first key the caller typed meanwhile stops
// the wait and is kept for the serial input thread, which sends it first.
void awaitCallerTerminal(Relay& r, ULONG waitMs);

// The serial input thread: the caller's typing on the line, converted for the
// telnet mode in force, to the host.
#pragma once

#include <cstdint>

#include "core/relay.h"
#include "line/charset.h"

class CallerTelnet;

// The most any read of the caller's line takes (an unpaced line's read).
constexpr uint32_t lineReadMax = relayBufferMax;
// A block for the host is sent once it holds more than this many bytes less
// than the block size, so that the next input byte still fits.
constexpr uint32_t hostBlockSlack = 2;

void serialThreadMain(void* relayPointer);
// Starts the serial input thread when there is a caller's line (the receive
// loops do, as they begin). 0, or 1 after saying it couldn't and stopping.
int startSerialInput(Relay& r);
int sendToHost(Relay& r, const uint8_t* bytes, uint32_t count);

// Where converted blocks go: 0 when the block was taken, 1 after a failure
// (which ends the conversion).
using BlockSink = int (*)(void* context, const uint8_t* block, uint32_t count);

// How the caller's typing is turned into what the host receives.
struct LineModes {
    // The host reads binary (our WILL BINARY is in force): bytes go as typed,
    // the telnet IAC byte doubled. Otherwise text: seven bits, CR LF line ends.
    bool hostBinary = false;
    // The caller is a telnet client that is not in binary: it speaks NVT and
    // sends its Enter as CR LF or CR NUL (the NUL already taken out).
    bool callerNvt = false;
    // The host is no telnet host (rlogin, raw): bytes go as typed, nothing
    // doubled or converted, and the door never echoes.
    bool asIs = false;
};

// Turns what the caller typed into what the host receives, in blocks of at
// most blockSize bytes built in `out` (blockSize bytes), and what
// the caller sees when the door echoes. Each call hands every byte it
// produced to the sink (the last, partial block too) and returns 0, or 1 as
// soon as the sink failed.
//
// One Enter, one line end, sent at once: an Enter goes as CR LF to a text
// host, as CR to a binary host (from a binary caller, as whatever the caller
// typed). Nothing is held for the next byte; instead, an LF that directly
// follows a CR that went out as a whole line end belongs to that CR and is
// dropped when it comes, in this call or the next, in either mode.
struct LineConverter {
    // The most bytes a block for the host holds (LinePacing::hostBlock; at
    // most relayBufferMax).
    uint32_t blockSize = relayBufferSize;
    // The last byte was a CR sent as a whole line end.
    bool crSent = false;
    // A UTF-8 caller's typing becomes CP437 before convert sees it (in
    // takeTyped): the host gets CP437 under the line-end and IAC rules. A
    // character cut by the end of a read waits here for the next.
    Utf8ToCp437 fromUtf8;

    // echo: room for 2 * n bytes; *echoCount gets the count written, and
    // already holds the count so far whenever the sink is called.
    int convert(const uint8_t* in, uint32_t n, LineModes modes, uint8_t* out, BlockSink sink,
                void* context, uint8_t* echo, uint32_t* echoCount);
};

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

// How long a host that is told the caller's terminal only once (rlogin, SSH)
// waits for a telnet caller's client to tell it.
constexpr ULONG callerTerminalWaitMs = 1000;

// Before connecting: reads a telnet caller's line until its client has told
// its terminal type and window size (or refused), at most waitMs. Only the
// client's answers are taken; the first key the caller typed meanwhile stops
// the wait and is kept for the serial input thread, which sends it first.
void awaitCallerTerminal(Relay& r, ULONG waitMs);

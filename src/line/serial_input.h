// The serial input thread: the caller's typing on the line, converted for the
// telnet mode in force, to the host.
#pragma once

#include <cstdint>

#include "core/relay.h"

constexpr uint32_t serialReadMax = 1021;  // bytes asked per read
// A block for the host is sent once it holds more than this many bytes, so
// that the next input byte still fits the relay buffer.
constexpr uint32_t hostBlockLimit = relayBufferSize - 2;

void serialThreadMain(void* relayPointer);
int sendToHost(Relay& r, const uint8_t* bytes, uint32_t count);

// Where converted blocks go: 0 when the block was taken, 1 after a failure
// (which ends the conversion).
using BlockSink = int (*)(void* context, const uint8_t* block, uint32_t count);

// Turns what the caller typed into what the host receives, in blocks of at
// most relayBufferSize bytes built in `out` (relayBufferSize bytes). Each call
// hands every byte it produced to the sink (the last, partial block too) and
// returns 0, or 1 as soon as the sink failed.
struct LineConverter {
    // Text mode: a CR was read and is held until the next byte shows whether
    // the caller's terminal sends CR LF or CR alone. Lasts across reads.
    int crPending = 0;

    // Seven bits; every CR goes out as CR LF, a CR LF pair is not doubled.
    int text(const uint8_t* in, uint32_t n, uint8_t* out, BlockSink sink, void* context);
    // Bytes unchanged, the telnet IAC byte doubled; crPending is left alone.
    int binary(const uint8_t* in, uint32_t n, uint8_t* out, BlockSink sink, void* context);
};

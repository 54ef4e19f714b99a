// Everything that reaches the caller: the local screen (optionally through
// the screen filter), the caller's line with pacing and carrier checks, and
// the capture log.
#pragma once

#include <cstdint>

#include "core/relay.h"

constexpr unsigned filterPendingMax = 16;  // bytes of a held candidate sequence
constexpr unsigned filterBufferSize = relayBufferSize + filterPendingMax;

// The screen filter's state; one per process, shared by all writers.
struct ScreenFilter {
    uint8_t filterState = 0;  // 0 text, 1 after ESC, 2 after ESC [, 3 after ESC [ ?
    uint8_t pendingSeq[filterPendingMax] = {};
    int pendingLen = 0;
};

// Runs n bytes (n <= relayBufferSize) through the filter into out, which holds
// filterBufferSize bytes; returns the count written.
unsigned filterScreen(ScreenFilter& filter, const uint8_t* in, unsigned n, uint8_t* out);

int toCaller(Relay& r, const void* bytes, uint32_t count);
int say(Relay& r, const char* text);

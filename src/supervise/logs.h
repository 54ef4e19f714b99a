// The log files with their closing lines, and the statistics line.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/options.h"
#include "core/relay.h"

constexpr int statsBufferSize = 128;  // bytes

int openLog(const char* key, std::atomic<HFILE>& handle, const char* kind, Relay& r,
            OptionSources& sources);
int dayDiff(const DATETIME& later, const DATETIME& earlier);
int closeLogs(Relay& r);

// The statistics line for the given counts and elapsed seconds (>= 1) into
// buffer (statsBufferSize bytes); returns its length without the NUL.
int formatStatsLine(char* buffer, uint32_t toCaller, uint32_t fromCaller, int32_t seconds);
// The closing line for an exit and ending-thread code into buffer (>= 64
// bytes); returns its length.
int formatClosingLine(char* buffer, uint8_t exitCode, uint8_t endingThread);

// The log files with their closing lines, and the statistics line.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/options.h"
#include "core/relay.h"

constexpr int statsBufferSize = 128;  // bytes

int openLog(const char* key, std::atomic<HFILE>& handle, const char* kind, Relay& r,
            OptionSources& sources);
// The open itself, for a name already taken from its option (and stripped
// of the "+" that asks to append): 0, or 1 with the sysop and the caller told.
int openLogFile(const char* key, const char* name, bool append, std::atomic<HFILE>& handle,
                const char* kind, Relay& r);
int dayDiff(const DATETIME& later, const DATETIME& earlier);
// Seconds from start to now, on the local clock, as the statistics count them.
int32_t secondsSince(const DATETIME& start);
// Why a log could not be opened, for the sysop.
const char* logOpenFailure(APIRET rc);
int closeLogs(Relay& r);

// A write to the log held in handle (the capture log, the debug file or the
// raw log) failed: the log leaves the outputs, "Can't write to <kind> file
// "<name>"." goes to the caller, the screen and the other logs, and the relay
// stops with the given codes (the first stop still wins). While the exit
// handler runs nothing is said or recorded. Returns 1.
int logWriteFailed(Relay& r, std::atomic<HFILE>& handle, uint8_t exitCode, uint8_t threadCode);

// The statistics line for the given counts and elapsed seconds (>= 1) into
// buffer (statsBufferSize bytes); returns its length without the NUL.
int formatStatsLine(char* buffer, uint32_t toCaller, uint32_t fromCaller, int32_t seconds);
// The closing line for an exit and ending-thread code into buffer (>= 64
// bytes); returns its length.
int formatClosingLine(char* buffer, uint8_t exitCode, uint8_t endingThread);

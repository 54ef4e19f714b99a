// What the door knows of the caller's terminal: its window size and its
// terminal type. The caller's own client may report them (a telnet caller's
// NAWS and TERMINAL-TYPE); until it has, the drop file and fixed defaults
// stand in. An rlogin host is told both (net/rlogin.h).
#pragma once

#include <cstdint>

#include "core/relay.h"

struct CallerWindow {
    uint16_t rows;
    uint16_t columns;
    uint16_t xPixels;  // 0: not known
    uint16_t yPixels;
};

constexpr uint16_t defaultRows = 24;
constexpr uint16_t defaultColumns = 80;

// The caller's window: the size the caller's terminal reported when it did,
// else the drop file's screen length with 80 columns, else 24 x 80.
CallerWindow callerWindow(const Relay& r);

// The terminal type the caller's client reported, or nullptr when it hasn't.
const char* callerReportedTerminalType(const Relay& r);

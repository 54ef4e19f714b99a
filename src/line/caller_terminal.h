// What the door knows of the caller's terminal: its type and its window
// size, from the caller's telnet client, the caller's line or the drop file.
// The one place every host kind asks: a telnet host is told both
// (net/host_terminal.h), an rlogin host too (net/rlogin.h). Each field is
// written by the thread that learns it and read by any without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "line/caller_telnet.h"

class CallerTerminal {
public:
    // Nothing known, nothing expected.
    void reset();

    // The caller's terminal type. The first one given stays: a client that is
    // asked once answers once, and a host must not see it change. Written
    // before the flag that publishes it, so a reader that sees the flag sees
    // the whole name.
    void setType(const char* name);
    // The type, or nullptr while none is known.
    const char* type() const;
    // The same in lower case, as terminal names are kept on Unix (TERM);
    // telnet's names are case-blind and clients tend to send capitals.
    const char* lowerType() const;

    // The window size; 0 x 0 is unknown and is not taken.
    void setSize(uint16_t rows, uint16_t cols);
    // False while unknown.
    bool size(uint16_t* rows, uint16_t* cols) const;

    // The caller's telnet client has been asked and may still tell its type
    // or size: a host's question about them is then worth a short wait.
    std::atomic<int> typeExpected{0};
    std::atomic<int> sizeExpected{0};

private:
    char type_[callerTypeMax + 1] = {};
    char lowerType_[callerTypeMax + 1] = {};
    std::atomic<int> typeKnown_{0};
    std::atomic<uint32_t> size_{0};  // rows << 16 | columns
};

class Relay;

struct CallerWindow {
    uint16_t rows;
    uint16_t columns;
    uint16_t xPixels;  // 0: not known
    uint16_t yPixels;
};

constexpr uint16_t defaultRows = 24;
constexpr uint16_t defaultColumns = 80;

// The caller's window for a host that must be told one: the caller's size
// when it is known, else the drop file's screen length with 80 columns, else
// 24 x 80.
CallerWindow callerWindow(const Relay& r);

// The terminal type the caller's client reported, in lower case (for a host
// that takes it as TERM), or nullptr when it hasn't.
const char* callerReportedTerminalType(const Relay& r);

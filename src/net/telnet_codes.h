// The telnet protocol's byte values (RFC 854 and the option RFCs), on their
// own so that the door's two telnet sides, the demo host and the benchmark
// share one copy; nothing here knows the relay.
#pragma once

#include <cstdint>

namespace telnet {
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
// Commands a caller's client sends for the far end: interrupt process, break,
// abort output, are you there, erase character, erase line (RFC 854).
constexpr uint8_t BRK = 243;
constexpr uint8_t IP = 244;
constexpr uint8_t AO = 245;
constexpr uint8_t AYT = 246;
constexpr uint8_t EC = 247;
constexpr uint8_t EL = 248;
constexpr uint8_t optBinary = 0;
constexpr uint8_t optEcho = 1;
constexpr uint8_t optSuppressGoAhead = 3;
constexpr uint8_t optTerminalType = 24;
constexpr uint8_t ttIs = 0;
constexpr uint8_t ttSend = 1;
constexpr uint8_t optNaws = 31;  // the window size a client reports
}  // namespace telnet

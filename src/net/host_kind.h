// What a host speaks: telnet (the door negotiates with it), rlogin (RFC 1282,
// door servers) or raw TCP (a byte pipe). A host given in A= without a kind is
// a telnet host.
#pragma once

#include <cstdint>

enum class HostKind : uint8_t { telnet, rlogin, raw };

constexpr uint16_t telnetDefaultPort = 23;
constexpr uint16_t rloginDefaultPort = 513;  // the "login" service

// The port used when A= gives none (0 for raw: a raw host needs one).
constexpr uint16_t defaultPortOf(HostKind kind) {
    return kind == HostKind::telnet   ? telnetDefaultPort
           : kind == HostKind::rlogin ? rloginDefaultPort
                                      : 0;
}

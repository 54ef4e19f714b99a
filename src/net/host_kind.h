// What a host speaks: telnet (the door negotiates with it), rlogin (RFC 1282,
// door servers), raw TCP (a byte pipe) or SSH (the OpenSSH client, run on a
// pseudo-terminal: net/ssh.h). A host given in A= without a kind is a telnet
// host.
#pragma once

#include <cstdint>

enum class HostKind : uint8_t { telnet, rlogin, raw, ssh };

constexpr uint16_t telnetDefaultPort = 23;
constexpr uint16_t rloginDefaultPort = 513;  // the "login" service
constexpr uint16_t sshDefaultPort = 22;

// The port used when A= gives none (0 for raw: a raw host needs one).
constexpr uint16_t defaultPortOf(HostKind kind) {
    return kind == HostKind::telnet   ? telnetDefaultPort
           : kind == HostKind::rlogin ? rloginDefaultPort
           : kind == HostKind::ssh    ? sshDefaultPort
                                      : 0;
}

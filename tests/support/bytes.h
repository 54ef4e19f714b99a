// Byte strings in test messages.
#pragma once

#include <string>
#include <string_view>

namespace varneltest {

// The bytes with everything outside printable ASCII written as \xNN (and CR,
// LF as \r, \n), for failure messages.
std::string printable(std::string_view bytes);

// Every byte value 0-255 in order, `rounds` times over.
std::string everyByteValue(int rounds);

// The bytes as a telnet peer sends them as data: every 0xFF (IAC) doubled.
std::string doubledIac(std::string_view bytes);

}  // namespace varneltest

// Byte strings in test messages.
#pragma once

#include <string>
#include <string_view>

namespace varneltest {

// The bytes with everything outside printable ASCII written as \xNN (and CR,
// LF as \r, \n), for failure messages.
std::string printable(std::string_view bytes);

}  // namespace varneltest

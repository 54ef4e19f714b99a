// A listening TCP socket on a free loopback port, for tests that play a host
// or a BBS the door connects to or is handed a connection from.
#pragma once

#include <cstdint>

namespace varneltest {

// A socket listening on 127.0.0.1 on a port the kernel picked (backlog 1,
// close-on-exec), with that port in *port; -1 when any step failed.
int listenOnLoopback(uint16_t* port);

}  // namespace varneltest

// Connecting. (being written)
#include "net/connect.h"

int connectHost(Relay& r, char*, int) { return r.exitCode; }

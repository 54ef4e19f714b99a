// The BBS drop files DORINFO1.DEF and DOOR.SYS.
#pragma once

#include "core/relay.h"
#include "platform/textfile.h"

constexpr int doorLineSize = 1024;  // bytes per line read, NUL included

int readDorinfo(Relay& r, TextFile* file);  // 0 success, 1 failure
int readDoorSys(Relay& r, TextFile* file);

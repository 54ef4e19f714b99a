// The BBS drop files DORINFO1.DEF, DOOR.SYS and DOOR32.SYS.
#pragma once

#include "core/relay.h"
#include "platform/textfile.h"

constexpr int doorLineSize = 1024;  // bytes per line read, NUL included

int readDorinfo(Relay& r, TextFile* file);  // 0 success, 1 failure
int readDoorSys(Relay& r, TextFile* file);
// DOOR32.SYS, as telnet BBSes write it: comm type and handle of the caller's
// line (a serial line, or the caller's telnet socket), minutes left and
// emulation. 0 success, 1 failure (after a message saying what was wrong).
int readDoor32(Relay& r, TextFile* file);

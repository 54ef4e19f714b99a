// The BBS drop files DORINFO1.DEF, DOOR.SYS and DOOR32.SYS.
#pragma once

#include "core/relay.h"
#include "platform/textfile.h"

constexpr int doorLineSize = 1024;  // bytes per line read, NUL included

// Where a drop file was refused, for the sysop's line on standard error: the
// line number and what was wrong with it.
struct DoorFileFault {
    int line = 0;
    const char* what = nullptr;
};

int readDorinfo(Relay& r, TextFile* file, DoorFileFault* fault = nullptr);  // 0 success, 1 failure
int readDoorSys(Relay& r, TextFile* file, DoorFileFault* fault = nullptr);
// DOOR32.SYS, as telnet BBSes write it: comm type and handle of the caller's
// line (a serial line, or the caller's telnet socket), minutes left and
// emulation. 0 success, 1 failure (after a message saying what was wrong).
int readDoor32(Relay& r, TextFile* file, DoorFileFault* fault = nullptr);

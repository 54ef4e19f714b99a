// The local keyboard: raw mode on stdin when it is a terminal, restored from
// the settings stdin had when the program started. When stdin is not a
// terminal, the status calls change nothing and succeed. A door in the
// background of its terminal (started with a shell's "&") leaves the
// terminal's settings alone and reads no keys until it is brought to the
// foreground; only then is the mode it was asked for put in place.
#pragma once

#include "platform/os2types.h"

using HKBD = USHORT;

constexpr USHORT KEYBOARD_ECHO_ON = 0x0001;
constexpr USHORT KEYBOARD_ECHO_OFF = 0x0002;
constexpr USHORT KEYBOARD_BINARY_MODE = 0x0004;
constexpr USHORT KEYBOARD_ASCII_MODE = 0x0008;
constexpr USHORT IO_WAIT = 0;
constexpr USHORT IO_NOWAIT = 1;

struct KBDINFO {
    USHORT cb;
    USHORT fsMask;
    USHORT chTurnAround;
    USHORT fsInterim;
    USHORT fsState;
};
static_assert(sizeof(KBDINFO) == 10);

struct KBDKEYINFO {
    UCHAR chChar;
    UCHAR chScan;
    UCHAR fbStatus;
    UCHAR bNlsShift;
    USHORT fsState;
    ULONG time;
};

// Saves stdin's settings as the ones to restore, unless they were saved
// already for the same file (a replaced stdin gets its own). Every Kbd call
// does this first; calling it early in main makes sure the saved settings are
// the ones from program start.
void saveKeyboardSettings();

// keyboard must be 0 and info->cb at least 10.
APIRET KbdGetStatus(KBDINFO* info, HKBD keyboard);
// ECHO_OFF|BINARY_MODE: no echo, no line editing, no signals from keys.
// ECHO_ON|ASCII_MODE: the terminal's settings from program start.
APIRET KbdSetStatus(KBDINFO* info, HKBD keyboard);
// Waits for one key (one byte of stdin). At the end of stdin there are no
// more keys: the call waits for good rather than failing. IO_NOWAIT returns
// an empty record (chChar 0, fbStatus 0) when no key is there.
APIRET KbdCharIn(KBDKEYINFO* key, USHORT wait, HKBD keyboard);

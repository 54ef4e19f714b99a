// Keyboard. (being written)
#include "platform/keyboard.h"

APIRET KbdGetStatus(KBDINFO*, HKBD) { return 0; }
APIRET KbdSetStatus(KBDINFO*, HKBD) { return 0; }
APIRET KbdCharIn(KBDKEYINFO*, USHORT, HKBD) { return ERROR_READ_FAULT; }

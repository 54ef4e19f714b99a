// Serial controls. (being written)
#include "platform/serial.h"

APIRET DosDevIOCtl(HFILE, ULONG, ULONG, void*, ULONG, ULONG*, void*, ULONG, ULONG*) { return ERROR_INVALID_PARAMETER; }

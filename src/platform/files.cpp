// Files and devices. (being written)
#include "platform/files.h"

APIRET DosOpen(const char*, HFILE*, ULONG*, ULONG, ULONG, ULONG, ULONG, void*) { return ERROR_FILE_NOT_FOUND; }
APIRET DosRead(HFILE, void*, ULONG, ULONG* a) { *a = 0; return ERROR_READ_FAULT; }
APIRET DosWrite(HFILE, const void*, ULONG, ULONG* a) { *a = 0; return ERROR_WRITE_FAULT; }
APIRET DosClose(HFILE) { return 0; }
APIRET DosSetFilePtr(HFILE, LONG, ULONG, ULONG*) { return 0; }
APIRET DosAllocMem(void**, ULONG, ULONG) { return ERROR_NOT_ENOUGH_MEMORY; }

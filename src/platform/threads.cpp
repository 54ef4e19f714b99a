// Threads and semaphores. (being written)
#include "platform/threads.h"

APIRET DosCreateEventSem(const char*, HEV*, ULONG, BOOL32) { return 0; }
APIRET DosPostEventSem(HEV) { return 0; }
APIRET DosResetEventSem(HEV, ULONG*) { return 0; }
APIRET DosWaitEventSem(HEV, ULONG) { return 0; }
APIRET DosCloseEventSem(HEV) { return 0; }
APIRET DosCreateMutexSem(const char*, HMTX*, ULONG, BOOL32) { return 0; }
APIRET DosRequestMutexSem(HMTX, ULONG) { return 0; }
APIRET DosReleaseMutexSem(HMTX) { return 0; }
APIRET DosCloseMutexSem(HMTX) { return 0; }
APIRET DosEnterCritSec() { return 0; }
APIRET DosExitCritSec() { return 0; }
TID beginThread(ThreadFunction, ULONG, void*) { return static_cast<TID>(-1); }
APIRET DosKillThread(TID) { return 0; }
APIRET DosSleep(ULONG) { return 0; }
APIRET DosSetPriority(ULONG, ULONG, LONG, ULONG) { return 0; }

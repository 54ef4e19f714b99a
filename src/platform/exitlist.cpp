// Exit list and signals. (being written)
#include "platform/exitlist.h"

#include <unistd.h>

APIRET DosExitList(ULONG, ExitRoutine) { return 0; }
void endProcess(int code) { _exit(code); }
bool processEnding() { return false; }
void parkIfEnding() {}
void blockTerminationSignals() {}
int startSignalThread(SignalHandler) { return 0; }

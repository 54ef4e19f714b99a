// Drop files. (being written)
#include "config/door_files.h"

int readDorinfo(Relay&, TextFile*) { return 1; }
int readDoorSys(Relay&, TextFile*) { return 1; }

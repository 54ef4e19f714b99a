// Line input and host menu. (being written)
#include "line/host_menu.h"

int readLine(Relay&, char*, int) { return -1; }
int hostMenu(Relay&) { return 0; }

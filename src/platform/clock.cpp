// Date and time. (being written)
#include "platform/clock.h"

APIRET DosGetDateTime(DATETIME* d) { *d = DATETIME{}; return 0; }

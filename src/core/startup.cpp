// Start-up and the main flow. (being written)
#include "core/startup.h"

const char varnelBanner[] =
    "Varnel V1.03\r\n"
    "Telnet door for BBS callers; see the README and varnel(1) for help.\r\n";

int varnelMain(int, char**, char**) { return 1; }

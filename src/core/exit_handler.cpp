// The exit handler. (being written)
#include "core/exit_handler.h"

void exitHandler(ULONG) {}

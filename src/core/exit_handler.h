// The routine that runs last, however the process ends.
#pragma once

#include "platform/os2types.h"

// Statistics line, closing lines of the logs, keyboard restored.
void exitHandler(ULONG reason);

// Time limit. (being written)
#include "supervise/time_limit.h"

void timerThreadMain(void*) {}

// The caller's time limit.
#pragma once

#include <cstdint>

constexpr uint32_t maxLimitMinutes = 1440;
constexpr uint32_t warningMs = 300000;  // the warning comes five minutes before the end

void timerThreadMain(void* relayPointer);

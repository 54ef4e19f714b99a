// Date and time of day, and a clock for measuring waits.
#pragma once

#include "platform/os2types.h"

struct DATETIME {
    UCHAR hours;
    UCHAR minutes;
    UCHAR seconds;
    UCHAR hundredths;
    UCHAR day;
    UCHAR month;
    USHORT year;
    SHORT timezone;  // minutes west of UTC (UTC minus local time)
    UCHAR weekday;   // 0 = Sunday
};

// Local date and time of now.
APIRET DosGetDateTime(DATETIME* now);

// Milliseconds on a clock that only runs forward (not set by the sysop or by
// time synchronisation); only differences between two readings mean anything.
uint64_t monotonicMs();

// Date and time of day.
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

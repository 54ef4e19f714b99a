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
// The same clock in microseconds, for stamping what is recorded in a run.
uint64_t monotonicMicros();

// Microseconds since 1970-01-01 00:00 UTC on the system clock (which the
// sysop or time synchronisation may set): when something happened, as a
// recording states it.
uint64_t wallClockMicros();

// Date and time of day from the system clock, in local time; the monotonic
// clock for waits.
#include "platform/clock.h"

#include <time.h>

APIRET DosGetDateTime(DATETIME* now) {
    if (!now) return ERROR_INVALID_PARAMETER;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    if (!localtime_r(&ts.tv_sec, &local)) return ERROR_GEN_FAILURE;
    now->hours = UCHAR(local.tm_hour);
    now->minutes = UCHAR(local.tm_min);
    now->seconds = UCHAR(local.tm_sec > 59 ? 59 : local.tm_sec);  // no leap second in the record
    now->hundredths = UCHAR(ts.tv_nsec / 10000000);
    now->day = UCHAR(local.tm_mday);
    now->month = UCHAR(local.tm_mon + 1);
    now->year = USHORT(local.tm_year + 1900);
    now->timezone = SHORT(-local.tm_gmtoff / 60);
    now->weekday = UCHAR(local.tm_wday);
    return NO_ERROR;
}

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t wallClockMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 reads as 1970: a recording's times are unsigned.
    if (ts.tv_sec < 0) return 0;
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

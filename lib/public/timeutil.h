/*
 * Time texts and conversions between NT time (100-nanosecond units since 1601-01-01) and
 * Unix time.
 */
#pragma once

#include <ctime>

#include "basicTypes.h"

typedef struct TimeUtilUnixTime {
   int32 seconds;
   int32 nanoseconds;
} TimeUtilUnixTime;

/* 1970-01-01 in NT time. */
#define TIMEUTIL_UNIX_EPOCH_NT 116444736000000000ULL

/* The ctime text of the time without its newline (new heap string), or NULL. */
char *TimeUtil_UnixTimeToString(time_t t);

/*
 * Converts ntTime: 0 done; -1 before 1970 (out {0, 0}); 1 at or beyond 2^31 seconds after
 * 1970 (out {2147483647, 0}).
 */
int TimeUtil_NtTimeToUnixTime(TimeUtilUnixTime *unixTime, uint64 ntTime);

/* seconds x 10^7 + nanoseconds / 100 + the epoch offset. */
uint64 TimeUtil_UnixTimeToNtTime(int32 seconds, int32 nanoseconds);

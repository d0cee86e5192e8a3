/*
 * Facts about the host and the process, a monotonic clock and the start of child
 * processes. Strings handed out are new heap blocks the caller frees with free().
 */
#pragma once

#include "basicTypes.h"

typedef int64 VmTimeType;   /* microseconds */

/*
 * The kernel release (uname) and its numbers: i = 0 major, 1 minor, 2 patch, 0 for any
 * other i. Parsed once; an unreadable release is fatal. The string stays owned here.
 */
const char *Hostinfo_OSVersionString(void);
int Hostinfo_OSVersion(int i);

/* Microseconds since 1970 (gettimeofday). */
void Hostinfo_GetTimeOfDay(VmTimeType *time);

/*
 * A microsecond clock that never goes backwards; a backward step of its source continues
 * from one past the last value. Thread-safe (one mutex per call).
 */
VmTimeType Hostinfo_MonotonicUS(void);

/* Microseconds since boot, or 0 (warned). */
VmTimeType Hostinfo_UptimeUS(void);

/* The node name, or NULL when it is unknown or empty. The cached form is computed once
 * and still answers a new copy. */
char *Hostinfo_HostName(void);
char *Hostinfo_CachedHostName(void);

/* Online processors, or -1; TRUE when more than one processor is configured. */
int Hostinfo_NumActiveCPUs(void);
Bool Hostinfo_IsMultiCPU(void);

/* Memory in pages: minimum 128, total, free. FALSE (warned) when unknown. */
Bool Hostinfo_GetMemoryInfoInPages(unsigned int *minSize, unsigned int *maxSize,
                                   unsigned int *currentSize);

/* The 1, 5 and 15 minute load averages; each pointer may be NULL. */
Bool HostinfoGetLoadAvg(float *avg0, float *avg1, float *avg2);
/* The one-minute load x 100, clamped to [0, 0xFFFFFFFF]. */
Bool Hostinfo_GetLoadAverage(uint32 *load);
void Hostinfo_LogLoadAverage(void);

/* The running executable's path, or NULL (warned). */
char *Hostinfo_GetModulePath(void);

/* The real user's name, else $USER, else NULL. */
char *Hostinfo_GetUserName(void);

/* Logs the process's memory use from /proc/self/statm when that can be read. */
void Hostinfo_LogMemUsage(void);

/*
 * Runs path (searched like execvp) with argv in a child that starts with default signal
 * actions, descriptors from 3 up closed and the address-space limit raised. NULL path
 * answers 1; fork failure -1; without wait 0; with wait the raw wait status (ECHILD 0,
 * other errors -1).
 */
int Hostinfo_Execute(const char *path, char *const *argv, Bool wait);

/*
 * In a new child: default action for signals 1..32, every descriptor from 3 up closed
 * unless listed in keep (count entries), soft RLIMIT_AS raised to the hard limit.
 * Answers the result of the limit calls (0 success, -1 failure).
 */
int HostinfoResetChild(const int *keep, int count);

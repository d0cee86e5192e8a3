/*
 * Private to the log module and its tests.
 */
#pragma once

#include "basicTypes.h"

/* Wall-clock time in microseconds since the epoch: the line stamp and the throttle clock. */
typedef uint64 (*LogTimeSource)(void);

/* Replaces the clock (NULL restores the system clock), so that throttling can be shown. */
void LogSetTimeSource(LogTimeSource source);

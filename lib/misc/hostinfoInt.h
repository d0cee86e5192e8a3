/*
 * Internals of the host facts shared with their tests.
 */
#pragma once

#include "hostinfo.h"

/* The state of the monotonic clock, all in microseconds; zero-initialised. */
struct HostinfoClockState {
   VmTimeType lastRaw;
   VmTimeType base;
   VmTimeType lastValue;
};

/* One step of the monotonic clock for the raw time now; the caller holds the lock. */
VmTimeType HostinfoMonotonicStep(HostinfoClockState *state, VmTimeType now);

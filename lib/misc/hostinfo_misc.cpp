/*
 * Host facts that every platform shares: the cached host name and the monotonic clock.
 */
#include <cstdlib>

#include "hostinfo.h"
#include "hostinfoInt.h"
#include "platform_host.h"
#include "syncMutex.h"
#include "util_alloc.h"
#include "checks.h"

namespace {

char *cachedHostName = NULL;
SyncMutex *clockLock = NULL;
HostinfoClockState clockState;

}  // namespace


VmTimeType
HostinfoMonotonicStep(HostinfoClockState *state, VmTimeType now)
{
   VmTimeType candidate = now - state->lastRaw + state->base;
   if (candidate >= state->lastValue) {
      state->lastValue = candidate;
      return candidate;
   }
   // The source went back: go on from one past the last answer at the source's pace.
   state->lastRaw = now;
   state->base = state->lastValue + 1;
   state->lastValue = state->base;
   return state->lastValue;
}


VmTimeType
Hostinfo_MonotonicUS(void)
{
   int64 now;
   if (!PlatformHost_MonotonicUS(&now)) {
      Panic("clock_gettime failed!\n");
   }
   SyncMutex *lock = SyncMutex_CreateSingleton(&clockLock);
   SyncMutex_Lock(lock);
   VmTimeType value = HostinfoMonotonicStep(&clockState, now);
   SyncMutex_Unlock(lock);
   return value;
}


char *
Hostinfo_CachedHostName(void)
{
   char *name = __atomic_load_n(&cachedHostName, __ATOMIC_ACQUIRE);
   if (name == NULL) {
      char *mine = Hostinfo_HostName();
      if (mine == NULL) {
         return NULL;
      }
      char *expected = NULL;
      if (__atomic_compare_exchange_n(&cachedHostName, &expected, mine, FALSE,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
         name = mine;
      } else {
         free(mine);
         name = expected;
      }
   }
   return Util_SafeStrdup(name);
}

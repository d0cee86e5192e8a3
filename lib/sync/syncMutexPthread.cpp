/*
 * The library's mutex on POSIX threads.
 */
#include <cerrno>
#include <cstdlib>

#include "syncMutex.h"
#include "util_alloc.h"
#include "checks.h"


// Wraps a pthread mutex with default attributes and turns the pthread result codes into Bool. A
// shared mutex can also be created on first use, by threads that may race for it without another
// lock.
Bool
SyncMutex_Init(SyncMutex *that, const char *name)
{
   (void)name;
   return pthread_mutex_init(&that->mutex, NULL) == 0;
}


void
SyncMutex_Destroy(SyncMutex *that)
{
   int rc = pthread_mutex_destroy(&that->mutex);
   ASSERT(rc != EBUSY);
}


Bool
SyncMutex_Lock(SyncMutex *that)
{
   int rc = pthread_mutex_lock(&that->mutex);
   ASSERT(rc != EINVAL);
   return rc == 0;
}


Bool
SyncMutex_Unlock(SyncMutex *that)
{
   int rc = pthread_mutex_unlock(&that->mutex);
   ASSERT(rc != EINVAL);
   return rc == 0;
}


SyncMutex *
SyncMutex_CreateSingleton(SyncMutex **lckStorage)
{
   SyncMutex *cur = __atomic_load_n(lckStorage, __ATOMIC_ACQUIRE);
   if (cur != NULL) {
      return cur;
   }
   SyncMutex *mine = (SyncMutex *)Util_SafeMalloc(sizeof *mine);
   VERIFY(SyncMutex_Init(mine, NULL));
   SyncMutex *expected = NULL;
   // Only one thread can replace the NULL. A loser finds the winner's mutex in expected, destroys
   // its own, which no other thread has seen, and returns the winner's.
   if (__atomic_compare_exchange_n(lckStorage, &expected, mine, FALSE, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
      return mine;
   }
   SyncMutex_Destroy(mine);
   free(mine);
   return expected;
}

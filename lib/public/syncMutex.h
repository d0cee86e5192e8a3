/*
 * The library's mutex: one POSIX mutex with default attributes (not recursive). A shared
 * mutex is a SyncMutex pointer that starts NULL and is made on first use with
 * SyncMutex_CreateSingleton; it lives until the process ends.
 */
#pragma once

#include <pthread.h>

#include "basicTypes.h"

typedef struct SyncMutex {
   pthread_mutex_t mutex;
} SyncMutex;

/* FALSE when the mutex could not be made; name is unused on this platform. */
Bool SyncMutex_Init(SyncMutex *that, const char *name);

/* Destroying a locked mutex is fatal. */
void SyncMutex_Destroy(SyncMutex *that);

/* TRUE on success; an invalid mutex is fatal. */
Bool SyncMutex_Lock(SyncMutex *that);
Bool SyncMutex_Unlock(SyncMutex *that);

/*
 * Answers *lckStorage, first making and installing a new mutex there when it is NULL;
 * concurrent first callers all get the same one.
 */
SyncMutex *SyncMutex_CreateSingleton(SyncMutex **lckStorage);

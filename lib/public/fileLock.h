/*
 * Advisory file locks shared by processes on one or several hosts. A lock on path P is a
 * directory "P.lck" of small member files, one per holder or waiter; competitors queue by
 * Lamport's bakery algorithm. Members of owners that died on this host are removed by
 * whoever finds them; members written by other hosts are never judged stale.
 *
 * All threads of a process are one owner (the execution ID): two threads locking the same
 * file wait for each other, and one unlock releases every lock the process holds on it.
 */
#pragma once

#include "basicTypes.h"

/* Waits without limit. */
#define FILELOCK_WAIT_FOREVER 0xFFFFFFFFu

/*
 * Locks path, shared or exclusive, waiting at most maxWaitMs milliseconds (0: do not wait).
 * Answers 1 when held, 0 when not obtained in time (or when the lock path is taken by an
 * old-style lock file), a negated errno on failure (-EINVAL for a path that cannot be made
 * absolute, -ENAMETOOLONG above 1008 characters). A shared lock on a file whose folder
 * refuses writes answers 1 with a warning and leaves nothing on disk.
 */
[[nodiscard]] int FileLock_Lock(const char *path, Bool shared, uint32 maxWaitMs);

/*
 * Removes every member of this process from the lock of path: 0, -ENOENT when there was
 * none, or another negated errno (-EDOM when the lock directory cannot be read).
 */
int FileLock_Unlock(const char *path);

/* Deletes path itself when its lock directory holds exactly one member: 0 or a negated errno. */
int FileLock_DeleteLockedFile(const char *path);

/* Sets the process id used as execution ID (pid <= 0: getpid()); context and flag are unused. */
void FileLock_SetProcessID(void *context, int pid, Bool flag);

/*
 * Device locks in "/var/lock" ("LCK..<device>"): 1 locked, 0 held by another live owner,
 * -1 on failure. A stale lock file of a dead owner on this host is removed and retaken.
 */
int FileLock_LockDevice(const char *deviceName);
/* TRUE when the device's lock file was removed. */
Bool FileLock_UnlockDevice(const char *deviceName);

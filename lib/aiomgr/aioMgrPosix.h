/*
 * State shared by the two built-in back ends ("Simple" and "Unbuf"), which differ only in
 * how they open files and in their statistics line.
 */
#pragma once

#include "aioMgr.h"
#include "fileIO.h"

struct AIOMgrPosixStats {
   uint32 opens;
   uint32 reads;
   uint32 writes;
   uint32 ioctls;
   uint64 bytesRead;
   uint64 bytesWritten;
};

struct AIOMgrPosixHandle {
   FileIOHandle file;
   AIOMgrPosixStats *stats;  /* the back end's manager state, for the counters */
   int hint;
};

/*
 * Builds an error value from a class and its detail; FILEIO_ERROR stands for the errno of
 * the failed call, and a zero detail for success.
 */
AIOMgrError AIOMgrMakeError(uint32 errClass, uint32 code);

/* Counts one queued transfer in the back end's statistics. */
void AIOMgrPosixCount(AIOMgrPosixStats *stats, int isWrite, uint64 length);

/*
 * Seeks to offset and moves the whole vector in one call. *done is the bytes moved, or the
 * whole length on failure so that byte-counting completions still finish. A transfer of
 * 4 GiB or more is fatal.
 */
AIOMgrError AIOMgrPosixTransfer(AIOMgrPosixHandle *hs, const struct iovec *entries,
                                uint32 count, int isWrite, uint64 offset, uint64 length,
                                uint64 *done);

/* Without a callback answers result; otherwise calls it at once and answers ASYNC. */
AIOMgrError AIOMgrPosixFinish(AIOMgrError result, uint64 done, void *tag,
                              AIOMgrCallback callback, void *data);

/* Logs the statistics line under prefix, if any file was opened. */
void AIOMgrPosixLogStats(const char *prefix, const AIOMgrPosixStats *s);

/* The operations both back ends share, with the "Simple" back end's checks. */
FileIOResult AIOMgrSimpleClose(AIOMgrHandle *h);
AIOMgrError AIOMgrSimpleIoctl(AIOMgrHandle *h, unsigned long request, void *argument,
                              void *tag, AIOMgrCallback callback, void *data);
Bool AIOMgrSimplePoll(AIOMgrHandle *h, int a, int b);
AIOMgrError AIOMgrSimpleGetSize(AIOMgrHandle *h, uint64 *size);
AIOMgrError AIOMgrSimpleSetSize(AIOMgrHandle *h, uint64 size);
AIOMgrError AIOMgrSimpleSync(AIOMgrHandle *h);
Bool AIOMgrSimpleIsAsync(AIOMgrHandle *h);
void AIOMgrSimpleHint(AIOMgrHandle *h, Bool raise);
void AIOMgrSimplePollAll(AIOMgrManager *mgr);
Bool AIOMgrSimpleSupportsFileSize(AIOMgrHandle *h, uint64 bytes);
NORETURN void AIOMgrSimpleReserved(void);

static inline AIOMgrPosixHandle *
AIOMgrPosixState(AIOMgrHandle *h)
{
   return static_cast<AIOMgrPosixHandle *>(h->state);
}

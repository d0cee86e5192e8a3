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
